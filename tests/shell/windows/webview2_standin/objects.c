/* The COM objects of the stand-in. Each is a real COM object: counted
 * references, and QueryInterface answering IUnknown and exactly the
 * interfaces whose methods its vtable holds. Every slot of a vtable first
 * gets a stub that notes the call and answers E_NOTIMPL; the methods the
 * stand-in imitates then take their slots.
 *
 * The rules of WebView2 that every method keeps (call_begin): all objects
 * belong to the thread that created the environment ("The WebView2
 * environment and all other WebView2 objects are single threaded"), and a
 * call from another thread fails with RPC_E_WRONG_THREAD; after Close, or
 * after the browser process exited, the environment's objects are closed and
 * fail every call with HRESULT_FROM_WIN32(ERROR_INVALID_STATE), their event
 * handlers released and never called again. When the browser process
 * exits, the completions still to come for its environment are dropped
 * (never called), ProcessFailed goes to its view's handlers, and then
 * BrowserProcessExited to the environment's own (ICoreWebView2Environment5),
 * "after all associated processes have exited".
 *
 * A controller's objects (the controller, its view, settings and profile)
 * share one group that holds their state; groups and environments are kept
 * for as long as the process runs, so that the test's commands can always
 * name the newest. */
#include "standin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin_slots.h"

/* Counts the elements of a real array, such as the IID lists, the slot-name lists and fixed
   buffers. Given a pointer instead, it would divide the pointer's size and give a wrong count. */
#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))
/* Counts the slots of a vtable struct by dividing its size by the size of one function pointer. It
   holds only because these structs contain nothing but function pointers. It is used only by the
   static assertions below. */
#define SLOTS_OF(vtbl) (sizeof(vtbl) / sizeof(void (*)(void)))

/* The class is registered by every call of create_controller that makes a child window. The return
   value is not checked, so registrations after the first leave the first one in place. */
static const WCHAR VIEW_WINDOW_CLASS[] = L"WebView2StandInView";

/* ---- the state of a controller's objects ------------------------------------ */

struct filter {
    /* An owned CoTaskMem copy made by wide_dup and freed when the filter is removed. A NULL
       pattern is stored as an empty string, which wildcard_match lets match only an empty URI. */
    LPWSTR uri;
    /* A filter with COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL matches requests of every context in
       view_filters_match. Any other value must equal the request's context. */
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    /* Filters are appended at the tail, so the list keeps the order they were added in.
       view_filters_match stops at the first filter that matches. */
    struct filter* next;
};

/* The BOOL settings of ICoreWebView2Settings up to Settings9, with the
 * defaults that the IDL gives. */
#define BOOL_SETTINGS(X)                      \
    X(IsScriptEnabled, TRUE)                  \
    X(IsWebMessageEnabled, TRUE)              \
    X(AreDefaultScriptDialogsEnabled, TRUE)   \
    X(IsStatusBarEnabled, TRUE)               \
    X(AreDevToolsEnabled, TRUE)               \
    X(AreDefaultContextMenusEnabled, TRUE)    \
    X(AreHostObjectsAllowed, TRUE)            \
    X(IsZoomControlEnabled, TRUE)             \
    X(IsBuiltInErrorPageEnabled, TRUE)        \
    X(AreBrowserAcceleratorKeysEnabled, TRUE) \
    X(IsPasswordAutosaveEnabled, FALSE)       \
    X(IsGeneralAutofillEnabled, TRUE)         \
    X(IsPinchZoomEnabled, TRUE)               \
    X(IsSwipeNavigationEnabled, TRUE)         \
    X(IsReputationCheckingRequired, TRUE)     \
    X(IsNonClientRegionSupportEnabled, FALSE)

/* Each entry of BOOL_SETTINGS becomes one enum constant, in list order, so SETTING_IsScriptEnabled
   is 0 and SETTING_IsPasswordAutosaveEnabled is 10. SETTING_COUNT ends up as the number of
   entries, 16. */
#define SETTING_INDEX(name, initial) SETTING_##name,
enum setting { BOOL_SETTINGS(SETTING_INDEX) SETTING_COUNT };
#define SETTING_INITIAL(name, initial) initial,
/* The same list expanded a second time, so index SETTING_x holds x's default. For example, index
   10 (IsPasswordAutosaveEnabled) holds FALSE and index 0 holds TRUE. */
static const BOOL SETTING_DEFAULTS[SETTING_COUNT] = {BOOL_SETTINGS(SETTING_INITIAL)};

/* Made by create_controller once the call has passed its checks, before the creation completes. A
   group whose creation later fails stays in g_groups with created FALSE and closed TRUE. Groups
   are never freed. */
struct group {
    /* Closing this environment also makes the group's closable objects fail (object_closed) and
       hides the group from current_group and open_group_of. */
    struct env_state* env;
    /* Set only by finish_pending on success. Until then the view and the controller do not exist,
       and current_group and show_view_window pass the group by. */
    BOOL created; /* the controller was handed over */
    /* Set by close_group, by a failed finish_pending and by drop_controller. Nothing clears it
       again, so a closed group stays closed for the rest of the process. */
    BOOL closed;
    /* The handle given to the creation call, which may be HWND_MESSAGE. parent_proc compares it
       with the destroyed window to find the creations that must complete with E_ABORT. */
    HWND parent;
    /* NULL for HWND_MESSAGE or when CreateWindowExW failed. view_window_proc clears it at
       WM_NCDESTROY, so show_view_window, MoveFocus and close_group never use a destroyed handle. */
    HWND child;                /* the view's window in the parent */
    /* controller_destroy clears it when the last reference goes. */
    struct object* controller; /* not counted: the program holds it */
    /* Made in finish_pending with the one reference the group keeps and never drops. This lets the
       view outlive its controller and keep answering (with ERROR_INVALID_STATE) after Close. */
    struct object* view;       /* counted: kept with the group */
    /* This and the profile are made on the first get_Settings or get_Profile (group_settings,
       group_profile). The group keeps the first reference. */
    struct object* settings;
    struct object* profile;
    /* One list per view event. Tokens come from g_next_token. close_group empties every list and
       releases the handlers. */
    struct handler_list handlers[EV_COUNT];
    struct filter* filters;
    /* Counts the AddScriptToExecuteOnDocumentCreated calls that passed their checks, with or
       without a handler. The count numbers the ids those completions hand back. */
    int scripts;
    /* NULL until the first successful Navigate. get_Source answers about:blank in that case. */
    LPWSTR source;
    BOOL visible;
    RECT bounds;
    /* White from new_group, or the options' colour from CreateCoreWebView2ControllerWithOptions.
       An alpha of 0 hides the child window. The alpha is otherwise only 255, because both setters
       refuse other values. */
    COREWEBVIEW2_COLOR background;
    BOOL external_drop;
    BOOL settings_values[SETTING_COUNT];
    COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme;
    /* new_navigation_args pre-increments it, so a group's first navigation gets id 1.
       new_content_loading_args copies the current value without changing it. */
    UINT64 navigation_id;
    struct group* next;
};

/* New environments are pushed at the head and numbered one above the head, so the head always has
   the highest number. They are never freed, so tasks and groups can keep pointers to them. */
static struct env_state* g_envs;
/* Nothing is unlinked, so current_group and open_group_of scan every group ever made, newest
   first. */
static struct group* g_groups; /* newest first */
/* A single counter for all handler lists, both the view events and BrowserProcessExited, so no two
   registrations in the process share a token. Counting starts at 1. */
static INT64 g_next_token = 1;

/* ---- the kinds of objects --------------------------------------------------- */

static ICoreWebView2Environment10Vtbl environment_vtbl;
/* These vtables, like environment_vtbl above, stay zeroed until objects_init fills them.
   new_object stores their addresses, so objects_init must run before the first object is made. */
static ICoreWebView2Controller4Vtbl controller_vtbl;
static ICoreWebView2_13Vtbl view_vtbl;
static ICoreWebView2Settings9Vtbl settings_vtbl;
static ICoreWebView2ProfileVtbl profile_vtbl;
static ICoreWebView2ControllerOptions3Vtbl controller_options_vtbl;
static ICoreWebView2WebResourceRequestedEventArgsVtbl resource_args_vtbl;
static ICoreWebView2WebResourceRequestVtbl request_vtbl;
static ICoreWebView2WebResourceResponseVtbl response_vtbl;
static ICoreWebView2WebMessageReceivedEventArgsVtbl message_args_vtbl;
static ICoreWebView2NavigationStartingEventArgsVtbl navigation_args_vtbl;
static ICoreWebView2NewWindowRequestedEventArgsVtbl new_window_args_vtbl;
static ICoreWebView2ContentLoadingEventArgsVtbl content_loading_args_vtbl;
static ICoreWebView2ProcessFailedEventArgs2Vtbl process_failed_args_vtbl;
static ICoreWebView2BrowserProcessExitedEventArgsVtbl browser_exited_args_vtbl;

/* Each list is NULL-terminated for object_query's walk. It names the interface the vtable is typed
   as and every earlier version, because a later version's vtable begins with the earlier ones'
   slots. Environment11 is named in IID_NAMES but absent here, so a query for it is recorded by
   name and answered E_NOINTERFACE. */
static const IID* const ENVIRONMENT_IIDS[] = {&IID_ICoreWebView2Environment,
                                              &IID_ICoreWebView2Environment2,
                                              &IID_ICoreWebView2Environment3,
                                              &IID_ICoreWebView2Environment4,
                                              &IID_ICoreWebView2Environment5,
                                              &IID_ICoreWebView2Environment6,
                                              &IID_ICoreWebView2Environment7,
                                              &IID_ICoreWebView2Environment8,
                                              &IID_ICoreWebView2Environment9,
                                              &IID_ICoreWebView2Environment10,
                                              NULL};
/* Controller versions 1 to 4, the ones whose slots ICoreWebView2Controller4Vtbl holds. */
static const IID* const CONTROLLER_IIDS[] = {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                                             &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4, NULL};
/* View versions up to 13. A query for ICoreWebView2_14 or _15 is recorded by name and refused. */
static const IID* const VIEW_IIDS[] = {&IID_ICoreWebView2,    &IID_ICoreWebView2_2,
                                       &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
                                       &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,
                                       &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
                                       &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10,
                                       &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
                                       &IID_ICoreWebView2_13, NULL};
/* Settings versions 1 to 9, matching the sixteen BOOL properties that BOOL_SETTINGS imitates or
   stubs. */
static const IID* const SETTINGS_IIDS[] = {&IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2,
                                           &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                                           &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
                                           &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8,
                                           &IID_ICoreWebView2Settings9, NULL};
/* Only the first profile interface. ICoreWebView2Profile2 is named for the record but refused. */
static const IID* const PROFILE_IIDS[] = {&IID_ICoreWebView2Profile, NULL};
/* ControllerOptions 1 to 3. ControllerOptions4 is named in IID_NAMES but not answered. */
static const IID* const CONTROLLER_OPTIONS_IIDS[] = {&IID_ICoreWebView2ControllerOptions,
                                                     &IID_ICoreWebView2ControllerOptions2,
                                                     &IID_ICoreWebView2ControllerOptions3, NULL};
/* Each event-argument and request/response kind answers a single interface, except the
   process-failed arguments, which also answer version 2 below. */
static const IID* const RESOURCE_ARGS_IIDS[] = {&IID_ICoreWebView2WebResourceRequestedEventArgs, NULL};
static const IID* const REQUEST_IIDS[] = {&IID_ICoreWebView2WebResourceRequest, NULL};
static const IID* const RESPONSE_IIDS[] = {&IID_ICoreWebView2WebResourceResponse, NULL};
static const IID* const MESSAGE_ARGS_IIDS[] = {&IID_ICoreWebView2WebMessageReceivedEventArgs, NULL};
static const IID* const NAVIGATION_ARGS_IIDS[] = {&IID_ICoreWebView2NavigationStartingEventArgs, NULL};
static const IID* const NEW_WINDOW_ARGS_IIDS[] = {&IID_ICoreWebView2NewWindowRequestedEventArgs, NULL};
static const IID* const CONTENT_LOADING_ARGS_IIDS[] = {&IID_ICoreWebView2ContentLoadingEventArgs, NULL};
/* Both versions, because get_ExitCode sits in the slots that version 2 adds. */
static const IID* const PROCESS_FAILED_ARGS_IIDS[] = {&IID_ICoreWebView2ProcessFailedEventArgs,
                                                      &IID_ICoreWebView2ProcessFailedEventArgs2, NULL};
static const IID* const BROWSER_EXITED_ARGS_IIDS[] = {&IID_ICoreWebView2BrowserProcessExitedEventArgs, NULL};

/* Describes one kind of object. KINDS is indexed by enum kind, so o->kind selects the vtable, the
   answered interfaces and the slot names for E_NOTIMPL records. */
struct kind_info {
    /* Used in E_NOTIMPL records and returned by kind_name. */
    const char* name;
    /* new_object copies this into the object. put_Response and create_controller compare an
       object's vtbl with these addresses to tell objects made here from foreign ones. */
    const void* vtbl;
    /* The NULL-terminated list that object_query walks. */
    const IID* const* iids;
    /* Slot names by vtable index. not_implemented records the name for a stub's index, or "?" past
       slot_count. */
    const char* const* slots;
    size_t slot_count;
    /* Kinds marked FALSE keep answering after their environment or group closes, although
       call_begin still checks the thread for them. */
    BOOL closable; /* closed with its controller or environment */
};

/* COUNT_OF(slots) requires each slot list from standin_slots.h to be a real array and not a
   pointer. */
#define KIND(name, vtbl, iids, slots, closable) \
    { name, &vtbl, iids, slots, COUNT_OF(slots), closable }
/* Designated initializers place each entry at its enum index, so the table's order does not depend
   on the order of enum kind. */
static const struct kind_info KINDS[K_COUNT] = {
    [K_ENVIRONMENT] = KIND("environment", environment_vtbl, ENVIRONMENT_IIDS, ENVIRONMENT_SLOTS, TRUE),
    [K_CONTROLLER] = KIND("controller", controller_vtbl, CONTROLLER_IIDS, CONTROLLER_SLOTS, TRUE),
    [K_VIEW] = KIND("view", view_vtbl, VIEW_IIDS, VIEW_SLOTS, TRUE),
    [K_SETTINGS] = KIND("settings", settings_vtbl, SETTINGS_IIDS, SETTINGS_SLOTS, TRUE),
    [K_PROFILE] = KIND("profile", profile_vtbl, PROFILE_IIDS, PROFILE_SLOTS, TRUE),
    /* (A guess: options are plain values, which the end of their
     * environment leaves readable.) */
    [K_CONTROLLER_OPTIONS] =
        KIND("controller-options", controller_options_vtbl, CONTROLLER_OPTIONS_IIDS, CONTROLLER_OPTIONS_SLOTS, FALSE),
    [K_RESOURCE_ARGS] = KIND("resource-args", resource_args_vtbl, RESOURCE_ARGS_IIDS, RESOURCE_ARGS_SLOTS, FALSE),
    [K_REQUEST] = KIND("request", request_vtbl, REQUEST_IIDS, REQUEST_SLOTS, FALSE),
    [K_RESPONSE] = KIND("response", response_vtbl, RESPONSE_IIDS, RESPONSE_SLOTS, FALSE),
    [K_MESSAGE_ARGS] = KIND("message-args", message_args_vtbl, MESSAGE_ARGS_IIDS, MESSAGE_ARGS_SLOTS, FALSE),
    [K_NAVIGATION_ARGS] =
        KIND("navigation-args", navigation_args_vtbl, NAVIGATION_ARGS_IIDS, NAVIGATION_ARGS_SLOTS, FALSE),
    [K_NEW_WINDOW_ARGS] =
        KIND("new-window-args", new_window_args_vtbl, NEW_WINDOW_ARGS_IIDS, NEW_WINDOW_ARGS_SLOTS, FALSE),
    [K_CONTENT_LOADING_ARGS] = KIND("content-loading-args", content_loading_args_vtbl, CONTENT_LOADING_ARGS_IIDS,
                                    CONTENT_LOADING_ARGS_SLOTS, FALSE),
    [K_PROCESS_FAILED_ARGS] = KIND("process-failed-args", process_failed_args_vtbl, PROCESS_FAILED_ARGS_IIDS,
                                   PROCESS_FAILED_ARGS_SLOTS, FALSE),
    [K_BROWSER_EXITED_ARGS] = KIND("browser-exited-args", browser_exited_args_vtbl, BROWSER_EXITED_ARGS_IIDS,
                                   BROWSER_EXITED_ARGS_SLOTS, FALSE),
};

/* Each slot list that slot_names.py read matches the vtable compiled here. */
_Static_assert(COUNT_OF(ENVIRONMENT_SLOTS) == SLOTS_OF(ICoreWebView2Environment10Vtbl), "environment slots");
/* Each assertion compares the count of slot names with the vtable's slot count, so a mismatch
   stops the build instead of letting not_implemented record the wrong method name. */
_Static_assert(COUNT_OF(CONTROLLER_SLOTS) == SLOTS_OF(ICoreWebView2Controller4Vtbl), "controller slots");
_Static_assert(COUNT_OF(VIEW_SLOTS) == SLOTS_OF(ICoreWebView2_13Vtbl), "view slots");
_Static_assert(COUNT_OF(SETTINGS_SLOTS) == SLOTS_OF(ICoreWebView2Settings9Vtbl), "settings slots");
_Static_assert(COUNT_OF(PROFILE_SLOTS) == SLOTS_OF(ICoreWebView2ProfileVtbl), "profile slots");
_Static_assert(COUNT_OF(CONTROLLER_OPTIONS_SLOTS) == SLOTS_OF(ICoreWebView2ControllerOptions3Vtbl), "options slots");
_Static_assert(COUNT_OF(RESOURCE_ARGS_SLOTS) == SLOTS_OF(ICoreWebView2WebResourceRequestedEventArgsVtbl), "args");
_Static_assert(COUNT_OF(REQUEST_SLOTS) == SLOTS_OF(ICoreWebView2WebResourceRequestVtbl), "request slots");
_Static_assert(COUNT_OF(RESPONSE_SLOTS) == SLOTS_OF(ICoreWebView2WebResourceResponseVtbl), "response slots");
_Static_assert(COUNT_OF(MESSAGE_ARGS_SLOTS) == SLOTS_OF(ICoreWebView2WebMessageReceivedEventArgsVtbl), "args");
_Static_assert(COUNT_OF(NAVIGATION_ARGS_SLOTS) == SLOTS_OF(ICoreWebView2NavigationStartingEventArgsVtbl), "args");
_Static_assert(COUNT_OF(NEW_WINDOW_ARGS_SLOTS) == SLOTS_OF(ICoreWebView2NewWindowRequestedEventArgsVtbl), "args");
_Static_assert(COUNT_OF(CONTENT_LOADING_ARGS_SLOTS) == SLOTS_OF(ICoreWebView2ContentLoadingEventArgsVtbl), "args");
_Static_assert(COUNT_OF(PROCESS_FAILED_ARGS_SLOTS) == SLOTS_OF(ICoreWebView2ProcessFailedEventArgs2Vtbl), "args");
_Static_assert(COUNT_OF(BROWSER_EXITED_ARGS_SLOTS) == SLOTS_OF(ICoreWebView2BrowserProcessExitedEventArgsVtbl), "args");

/* No range check: the kind must be a valid enum kind value. */
const char* kind_name(enum kind k) { return KINDS[k].name; }

/* Kinds that are not closable are never reported closed. The others are closed when their
   environment or their group is. The environment object has no group, so only its env counts.
   Example: a view after its controller's Close has group->closed TRUE and answers TRUE. */
BOOL object_closed(const struct object* o) {
    if (!KINDS[o->kind].closable) return FALSE;
    return (o->env != NULL && o->env->closed) || (o->group != NULL && o->group->closed);
}

/* calloc zeroes the whole block, so the fields that a larger struct adds after its leading struct
   object start as NULL or 0. The first reference belongs to the caller. size must cover at least a
   struct object, and that struct must come first. */
static void* new_object(enum kind kind, size_t size, struct env_state* env, struct group* group,
                        void (*destroy)(struct object*)) {
    struct object* o = calloc(1, size);
    if (o == NULL) abort();
    o->vtbl = KINDS[kind].vtbl;
    o->refs = 1;
    o->kind = kind;
    o->env = env;
    o->group = group;
    o->destroy = destroy;
    return o;
}

/* Interlocked, because AddRef, Release and QueryInterface are the calls answered on any thread. */
static ULONG object_addref(struct object* o) { return (ULONG)InterlockedIncrement(&o->refs); }

/* destroy runs while the object is still whole, so it can read the group or release what the
   object holds; only then is the memory freed. The returned count is the one left after the
   decrement, 0 once freed. */
static ULONG object_unref(struct object* o) {
    LONG left = InterlockedDecrement(&o->refs);
    if (left == 0) {
        if (o->destroy) o->destroy(o);
        free(o);
    }
    return (ULONG)left;
}

/* For callers that hold a plain reference and have no use for the remaining count. */
void object_release(struct object* o) { object_unref(o); }

/* 0 stands for an object without an environment in the call's record. */
static int env_number(const struct object* o) { return o->env != NULL ? o->env->number : 0; }

/* ---- calls ----------------------------------------------------------------------- */

void call_begin(struct call* c, void* object, const char* method) {
    /* Every imitated method opens with this call, so refused calls are recorded too. The checks
       run in order: wrong thread, then closed, then the test's queued failure. A closed object
       called from another thread therefore gets RPC_E_WRONG_THREAD, and a queued failure is not
       used up by a call that fails anyway. A NULL object skips the thread check. */
    struct object* o = object;
    BOOL closed = o != NULL && object_closed(o);
    record_begin(&c->rec, o != NULL ? env_number(o) : 0, closed, method);
    /* The defaults for a call that may proceed. Methods test c.stop and otherwise choose their own
       result. */
    c->hr = S_OK;
    c->stop = FALSE;
    if (o != NULL && !on_window_thread()) {
        c->hr = RPC_E_WRONG_THREAD;
        c->stop = TRUE;
    } else if (closed) {
        c->hr = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        c->stop = TRUE;
    } else if (take_fail_next(method, &c->hr)) {
        c->stop = TRUE;
    }
}

/* When call_begin stopped the call, the HRESULT given here is replaced by c->hr. That is why paths
   like call_end(&c, c.stop ? c.hr : E_POINTER), or even call_end(&c, S_OK), still return the
   refusal. Every call_begin is paired with exactly one call_end. */
HRESULT call_end(struct call* c, HRESULT hr) {
    if (c->stop) hr = c->hr;
    record_hresult(&c->rec, hr);
    record_end(&c->rec);
    return hr;
}

/* The slot `slot` of an object whose method the stand-in does not imitate. */
static HRESULT not_implemented(void* This, size_t slot) {
    /* Goes through call_begin like an imitated method, so a stub on a closed object or on the
       wrong thread returns that error instead of E_NOTIMPL. A queued failure for the method name
       "E_NOTIMPL" is also taken here. The record names the kind and the slot. */
    struct object* o = This;
    const struct kind_info* k = &KINDS[o->kind];
    struct call c;
    call_begin(&c, o, "E_NOTIMPL");
    record_text(&c.rec, k->name);
    record_text(&c.rec, slot < k->slot_count ? k->slots[slot] : "?");
    return call_end(&c, E_NOTIMPL);
}

/* One stub per slot index (on x64 one signature serves every method: the
 * caller cleans up, and the first argument is always This). */
#define DEFINE_STUB(n) \
    static HRESULT STDMETHODCALLTYPE stub_##n(void* This) { return not_implemented(This, n); }
/* Makes one function per index. Each passes its own constant, because a stub has no other way to
   learn which slot it was called through. */
STANDIN_SLOT_INDEXES(DEFINE_STUB)
#define STUB_ENTRY(n) stub_##n,
static HRESULT(STDMETHODCALLTYPE* const STUBS[STANDIN_SLOT_COUNT])(void*) = {STANDIN_SLOT_INDEXES(STUB_ENTRY)};

/* Treats the vtable as an array of function pointers and copies stub i into slot i. The count
   stops at the vtable's size or at STANDIN_SLOT_COUNT, whichever is smaller. memcpy is used
   because the slots have different pointer types. Example: a three-slot args vtable gets stub_0 to
   stub_2, and SET_IUNKNOWN then overwrites all three. */
static void fill_stubs(void* vtbl, size_t size) {
    size_t slots = size / sizeof STUBS[0];
    for (size_t i = 0; i < slots && i < STANDIN_SLOT_COUNT; ++i) {
        memcpy((char*)vtbl + i * sizeof STUBS[0], &STUBS[i], sizeof STUBS[0]);
    }
}

/* ---- IUnknown --------------------------------------------------------------------- */

static const struct {
    /* Used only to make records readable. It also lists interfaces that no kind answers (newer
       versions, IMarshal, IAgileObject), so a refused query still shows a name. interface_refused
       is consulted only for named interfaces. */
    const IID* iid;
    const char* name;
} IID_NAMES[] = {
    {&IID_IUnknown, "IUnknown"},
    {&IID_ICoreWebView2Environment, "ICoreWebView2Environment"},
    {&IID_ICoreWebView2Environment2, "ICoreWebView2Environment2"},
    {&IID_ICoreWebView2Environment3, "ICoreWebView2Environment3"},
    {&IID_ICoreWebView2Environment4, "ICoreWebView2Environment4"},
    {&IID_ICoreWebView2Environment5, "ICoreWebView2Environment5"},
    {&IID_ICoreWebView2Environment6, "ICoreWebView2Environment6"},
    {&IID_ICoreWebView2Environment7, "ICoreWebView2Environment7"},
    {&IID_ICoreWebView2Environment8, "ICoreWebView2Environment8"},
    {&IID_ICoreWebView2Environment9, "ICoreWebView2Environment9"},
    {&IID_ICoreWebView2Environment10, "ICoreWebView2Environment10"},
    {&IID_ICoreWebView2Environment11, "ICoreWebView2Environment11"},
    {&IID_ICoreWebView2ControllerOptions, "ICoreWebView2ControllerOptions"},
    {&IID_ICoreWebView2ControllerOptions2, "ICoreWebView2ControllerOptions2"},
    {&IID_ICoreWebView2ControllerOptions3, "ICoreWebView2ControllerOptions3"},
    {&IID_ICoreWebView2ControllerOptions4, "ICoreWebView2ControllerOptions4"},
    {&IID_ICoreWebView2Controller, "ICoreWebView2Controller"},
    {&IID_ICoreWebView2Controller2, "ICoreWebView2Controller2"},
    {&IID_ICoreWebView2Controller3, "ICoreWebView2Controller3"},
    {&IID_ICoreWebView2Controller4, "ICoreWebView2Controller4"},
    {&IID_ICoreWebView2, "ICoreWebView2"},
    {&IID_ICoreWebView2_2, "ICoreWebView2_2"},
    {&IID_ICoreWebView2_3, "ICoreWebView2_3"},
    {&IID_ICoreWebView2_4, "ICoreWebView2_4"},
    {&IID_ICoreWebView2_5, "ICoreWebView2_5"},
    {&IID_ICoreWebView2_6, "ICoreWebView2_6"},
    {&IID_ICoreWebView2_7, "ICoreWebView2_7"},
    {&IID_ICoreWebView2_8, "ICoreWebView2_8"},
    {&IID_ICoreWebView2_9, "ICoreWebView2_9"},
    {&IID_ICoreWebView2_10, "ICoreWebView2_10"},
    {&IID_ICoreWebView2_11, "ICoreWebView2_11"},
    {&IID_ICoreWebView2_12, "ICoreWebView2_12"},
    {&IID_ICoreWebView2_13, "ICoreWebView2_13"},
    {&IID_ICoreWebView2_14, "ICoreWebView2_14"},
    {&IID_ICoreWebView2_15, "ICoreWebView2_15"},
    {&IID_ICoreWebView2Settings, "ICoreWebView2Settings"},
    {&IID_ICoreWebView2Settings2, "ICoreWebView2Settings2"},
    {&IID_ICoreWebView2Settings3, "ICoreWebView2Settings3"},
    {&IID_ICoreWebView2Settings4, "ICoreWebView2Settings4"},
    {&IID_ICoreWebView2Settings5, "ICoreWebView2Settings5"},
    {&IID_ICoreWebView2Settings6, "ICoreWebView2Settings6"},
    {&IID_ICoreWebView2Settings7, "ICoreWebView2Settings7"},
    {&IID_ICoreWebView2Settings8, "ICoreWebView2Settings8"},
    {&IID_ICoreWebView2Settings9, "ICoreWebView2Settings9"},
    {&IID_ICoreWebView2Profile, "ICoreWebView2Profile"},
    {&IID_ICoreWebView2Profile2, "ICoreWebView2Profile2"},
    {&IID_ICoreWebView2WebResourceRequestedEventArgs, "ICoreWebView2WebResourceRequestedEventArgs"},
    {&IID_ICoreWebView2WebResourceRequestedEventArgs2, "ICoreWebView2WebResourceRequestedEventArgs2"},
    {&IID_ICoreWebView2WebResourceRequest, "ICoreWebView2WebResourceRequest"},
    {&IID_ICoreWebView2WebResourceResponse, "ICoreWebView2WebResourceResponse"},
    {&IID_ICoreWebView2WebMessageReceivedEventArgs, "ICoreWebView2WebMessageReceivedEventArgs"},
    {&IID_ICoreWebView2WebMessageReceivedEventArgs2, "ICoreWebView2WebMessageReceivedEventArgs2"},
    {&IID_ICoreWebView2NavigationStartingEventArgs, "ICoreWebView2NavigationStartingEventArgs"},
    {&IID_ICoreWebView2NavigationStartingEventArgs2, "ICoreWebView2NavigationStartingEventArgs2"},
    {&IID_ICoreWebView2NewWindowRequestedEventArgs, "ICoreWebView2NewWindowRequestedEventArgs"},
    {&IID_ICoreWebView2NewWindowRequestedEventArgs2, "ICoreWebView2NewWindowRequestedEventArgs2"},
    {&IID_ICoreWebView2ContentLoadingEventArgs, "ICoreWebView2ContentLoadingEventArgs"},
    {&IID_ICoreWebView2ProcessFailedEventArgs, "ICoreWebView2ProcessFailedEventArgs"},
    {&IID_ICoreWebView2ProcessFailedEventArgs2, "ICoreWebView2ProcessFailedEventArgs2"},
    {&IID_ICoreWebView2BrowserProcessExitedEventArgs, "ICoreWebView2BrowserProcessExitedEventArgs"},
    {&IID_IMarshal, "IMarshal"},
    {&IID_IAgileObject, "IAgileObject"},
};

/* The interface's name; NULL for one the stand-in does not name. */
static const char* iid_name(REFIID riid) {
    /* A linear search that returns the first entry with an equal IID. */
    for (size_t i = 0; i < COUNT_OF(IID_NAMES); ++i) {
        if (IsEqualIID(riid, IID_NAMES[i].iid)) return IID_NAMES[i].name;
    }
    return NULL;
}

/* Unnamed interfaces are recorded in GUID text form. StringFromGUID2 returns 0 only if the buffer
   is too small, and 64 characters hold the 39 that a GUID needs, so "?" is only a fallback. */
static void record_iid(struct record* r, REFIID riid) {
    const char* name = iid_name(riid);
    if (name != NULL) {
        record_text(r, name);
        return;
    }
    WCHAR text[64];
    if (StringFromGUID2(riid, text, COUNT_OF(text)) > 0) {
        record_wtext(r, text);
    } else {
        record_text(r, "?");
    }
}

/* QueryInterface is noted but, as AddRef and Release, answers on any thread
 * and on a closed object. */
static HRESULT object_query(struct object* o, REFIID riid, void** out) {
    /* Records the query with the object's environment and closed flag but does not use call_begin.
       It has no thread check, refuses nothing for being closed and takes no queued failure, so
       QueryInterface keeps working on closed objects. */
    struct record r;
    record_begin(&r, env_number(o), object_closed(o), "QueryInterface");
    record_iid(&r, riid);
    HRESULT hr = E_NOINTERFACE;
    if (out == NULL) {
        hr = E_POINTER;
    } else {
        *out = NULL;
        /* IUnknown is accepted for every kind before its list is walked. The walk stops at the
           list's NULL or at the first match. */
        BOOL known = IsEqualIID(riid, &IID_IUnknown);
        for (const IID* const* iid = KINDS[o->kind].iids; !known && *iid != NULL; ++iid) {
            known = IsEqualIID(riid, *iid);
        }
        /* The test's order: as a runtime without that interface. */
        const char* name = iid_name(riid);
        /* The test can make a named interface look absent, as an older runtime would. An unnamed
           IID cannot be refused this way, and the kind lists hold only named ones. */
        if (known && name != NULL && interface_refused(name)) known = FALSE;
        /* The same pointer serves every accepted interface, because each vtable begins with the
           earlier versions' slots. The reference added here is the caller's to release. */
        if (known) {
            object_addref(o);
            *out = o;
            hr = S_OK;
        }
    }
    record_hresult(&r, hr);
    record_end(&r);
    return hr;
}

/* Typed wrappers, one set per kind, so the vtable slots get functions of the exact types the
   headers declare. All of them forward to the shared functions; the interface pointer is the
   object pointer because vtbl is struct object's first field. */
#define IUNKNOWN(prefix, Iface)                                                                                 \
    static HRESULT STDMETHODCALLTYPE prefix##_QueryInterface(Iface* This, REFIID riid, void** out) {            \
        return object_query((struct object*)This, riid, out);                                                   \
    }                                                                                                           \
    static ULONG STDMETHODCALLTYPE prefix##_AddRef(Iface* This) { return object_addref((struct object*)This); } \
    static ULONG STDMETHODCALLTYPE prefix##_Release(Iface* This) { return object_unref((struct object*)This); }
/* Overwrites slots 0 to 2. It must come after fill_stubs, which rewrites every slot. */
#define SET_IUNKNOWN(vt, prefix)                       \
    do {                                               \
        (vt).QueryInterface = prefix##_QueryInterface; \
        (vt).AddRef = prefix##_AddRef;                 \
        (vt).Release = prefix##_Release;               \
    } while (0)

/* One wrapper set for each kind in KINDS, typed by the interface its vtable is declared as. */
IUNKNOWN(environment, ICoreWebView2Environment10)
IUNKNOWN(controller, ICoreWebView2Controller4)
IUNKNOWN(view, ICoreWebView2_13)
IUNKNOWN(settings, ICoreWebView2Settings9)
IUNKNOWN(profile, ICoreWebView2Profile)
IUNKNOWN(controller_options, ICoreWebView2ControllerOptions3)
IUNKNOWN(resource_args, ICoreWebView2WebResourceRequestedEventArgs)
IUNKNOWN(request, ICoreWebView2WebResourceRequest)
IUNKNOWN(response, ICoreWebView2WebResourceResponse)
IUNKNOWN(message_args, ICoreWebView2WebMessageReceivedEventArgs)
IUNKNOWN(navigation_args, ICoreWebView2NavigationStartingEventArgs)
IUNKNOWN(new_window_args, ICoreWebView2NewWindowRequestedEventArgs)
IUNKNOWN(content_loading_args, ICoreWebView2ContentLoadingEventArgs)
IUNKNOWN(process_failed_args, ICoreWebView2ProcessFailedEventArgs2)
IUNKNOWN(browser_exited_args, ICoreWebView2BrowserProcessExitedEventArgs)

/* ---- the view's window in the program's window ---------------------------------- */

/* WebView2 adds a window of its own to the parent before
 * CreateCoreWebView2Controller returns; the stand-in's paints the view's
 * DefaultBackgroundColor over its Bounds while the view is visible (what a
 * real view shows before and between documents). A transparent colour
 * shows the parent through it: the window is hidden then. */
static LRESULT CALLBACK view_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    /* GWLP_USERDATA is set only after CreateWindowExW returns, so messages sent during creation
       see NULL. The NULL checks below cover those messages. */
    struct group* g = (struct group*)GetWindowLongPtrW(hwnd, GWLP_USERDATA);
    switch (msg) {
        /* Skipping the erase is possible because WM_PAINT fills the whole update rectangle, and it
           avoids a flash of the class background before the fill. */
        case WM_ERASEBKGND: return 1;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            if (g != NULL) {
                /* Only the RGB part is painted. An alpha of 0 keeps the window hidden
                   (show_view_window), so a painted view is always opaque. A brush is made and
                   deleted on each paint. */
                HBRUSH brush = CreateSolidBrush(RGB(g->background.R, g->background.G, g->background.B));
                FillRect(dc, &ps.rcPaint, brush);
                DeleteObject(brush);
            }
            EndPaint(hwnd, &ps);
            return 0;
        }
        /* The last message a window receives. Clearing child here keeps the group from holding a
           handle that is gone. The equality check leaves child alone if it already names another
           window. */
        case WM_NCDESTROY:
            if (g != NULL && g->child == hwnd) g->child = NULL;
            break;
        default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

/* The window shows only if the view was created, neither the group nor the environment is closed,
   IsVisible is TRUE and the colour is opaque. Example: visible TRUE with background A=0 hides it,
   and the parent shows through. A shown window is moved to Bounds and repainted, so a new colour
   appears at once. */
static void show_view_window(struct group* g) {
    if (g->child == NULL) return;
    BOOL shown = g->created && !g->closed && !g->env->closed && g->visible && g->background.A != 0;
    if (shown) {
        SetWindowPos(g->child, NULL, g->bounds.left, g->bounds.top, g->bounds.right - g->bounds.left,
                     g->bounds.bottom - g->bounds.top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
        InvalidateRect(g->child, NULL, TRUE);
    } else {
        ShowWindow(g->child, SW_HIDE);
    }
}

/* ---- groups ------------------------------------------------------------------------ */

struct env_state* new_environment(void) {
    /* The first environment is number 1, and each later one is one above the current head. The
       number is what records carry and what environment_object uses as an index. */
    struct env_state* env = calloc(1, sizeof *env);
    if (env == NULL) abort();
    env->number = g_envs != NULL ? g_envs->number + 1 : 1;
    env->next = g_envs;
    g_envs = env;
    return env;
}

/* One environment object per environment, kept with it. */
static struct object** g_environment_objects;
/* g_environment_objects is indexed by environment number minus one. This is its length, grown by
   environment_object. */
static size_t g_environment_object_count;

/* Grows the array to cover this environment's index and fills the new entries with NULL. Example:
   with a length of 1 and number 3, the array is resized to 3 with entries 1 and 2 NULL. The object
   is made once and the array keeps that first reference forever. Every call adds one more for the
   caller, so every call for an environment returns the same object. */
ICoreWebView2Environment* environment_object(struct env_state* env) {
    size_t index = (size_t)env->number - 1;
    if (index >= g_environment_object_count) {
        g_environment_objects = realloc(g_environment_objects, (index + 1) * sizeof *g_environment_objects);
        if (g_environment_objects == NULL) abort();
        for (size_t i = g_environment_object_count; i <= index; ++i) g_environment_objects[i] = NULL;
        g_environment_object_count = index + 1;
    }
    if (g_environment_objects[index] == NULL) {
        g_environment_objects[index] = new_object(K_ENVIRONMENT, sizeof(struct object), env, NULL, NULL);
    }
    object_addref(g_environment_objects[index]);
    return (ICoreWebView2Environment*)g_environment_objects[index];
}

/* NULL before any environment exists. The newest one may already be closed. */
struct env_state* newest_environment(void) {
    return g_envs;
}

/* Pushed at the head of g_groups at once, before the creation completes, so a parent's destruction
   or a drop can find it through its pending entry. */
static struct group* new_group(struct env_state* env, HWND parent) {
    struct group* g = calloc(1, sizeof *g);
    if (g == NULL) abort();
    g->env = env;
    g->parent = parent;
    /* Guesses where the IDL names no default: a view is visible and has
     * empty bounds until the program says otherwise. */
    g->visible = TRUE;
    g->background.A = g->background.R = g->background.G = g->background.B = 255; /* white, the IDL's default */
    /* AllowExternalDrop starts TRUE. The bounds stay the zero rectangle from calloc, so a shown
       view window has no size until put_Bounds. */
    g->external_drop = TRUE;
    /* Copies the defaults so that each group's settings change on their own. */
    memcpy(g->settings_values, SETTING_DEFAULTS, sizeof SETTING_DEFAULTS);
    /* The profile's scheme starts at AUTO, one of the three values put_PreferredColorScheme
       accepts. */
    g->scheme = COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO;
    g->next = g_groups;
    g_groups = g;
    return g;
}

/* Scans newest first and returns the first group that was created and is open in an open
   environment. Example: with an older open group A and a newer closed group B, A is returned. NULL
   when none qualifies. */
struct group* current_group(void) {
    for (struct group* g = g_groups; g != NULL; g = g->next) {
        if (g->created && !g->closed && !g->env->closed) return g;
    }
    return NULL;
}

/* The same scan restricted to one environment. If that environment is closed, no group of it
   qualifies. */
struct group* open_group_of(struct env_state* env) {
    for (struct group* g = g_groups; g != NULL; g = g->next) {
        if (g->env == env && g->created && !g->closed && !env->closed) return g;
    }
    return NULL;
}

/* Accessors for code that sees struct group only through a pointer. */
int group_env_number(const struct group* g) { return g->env->number; }
struct env_state* group_env(const struct group* g) {
    return g->env;
}
/* Reads the live setting, so a put_IsWebMessageEnabled counts from the next message the test
   sends. */
BOOL group_web_messages_enabled(const struct group* g) { return g->settings_values[SETTING_IsWebMessageEnabled]; }

/* Closes the group's objects: their handlers go, and the view's window. */
static void close_group(struct group* g) {
    /* Closing twice does nothing. Each handler list is moved out and zeroed before its handlers
       are released, so anything a Release leads to finds the group already closed with empty
       lists. The view, settings and profile stay allocated and answer ERROR_INVALID_STATE from now
       on. */
    if (g->closed) return;
    g->closed = TRUE;
    for (int ev = 0; ev < EV_COUNT; ++ev) {
        struct handler_list list = g->handlers[ev];
        memset(&g->handlers[ev], 0, sizeof g->handlers[ev]);
        for (size_t i = 0; i < list.n; ++i) IUnknown_Release(list.v[i].handler);
        free(list.v);
    }
    /* The child belongs to the window thread, so it is destroyed only there. Off that thread it
       stays, and show_view_window keeps it hidden because the group is closed. */
    if (g->child != NULL && on_window_thread()) DestroyWindow(g->child);
}

/* ---- events ------------------------------------------------------------------------ */

static const char* const EVENT_NAMES[EV_COUNT] = {
    [EV_WEB_RESOURCE_REQUESTED] = "WebResourceRequested",
    [EV_WEB_MESSAGE_RECEIVED] = "WebMessageReceived",
    [EV_NAVIGATION_STARTING] = "NavigationStarting",
    [EV_FRAME_NAVIGATION_STARTING] = "FrameNavigationStarting",
    [EV_NEW_WINDOW_REQUESTED] = "NewWindowRequested",
    [EV_CONTENT_LOADING] = "ContentLoading",
    [EV_PROCESS_FAILED] = "ProcessFailed",
};

/* Handlers are stored as IUnknown and cast back to the type of their event. NavigationStarting and
   FrameNavigationStarting share one handler type. E_UNEXPECTED is returned only for EV_COUNT. */
static HRESULT invoke_handler(enum event ev, IUnknown* h, ICoreWebView2* sender, struct object* args) {
    switch (ev) {
        case EV_WEB_RESOURCE_REQUESTED:
            return ICoreWebView2WebResourceRequestedEventHandler_Invoke(
                (ICoreWebView2WebResourceRequestedEventHandler*)h, sender,
                (ICoreWebView2WebResourceRequestedEventArgs*)args);
        case EV_WEB_MESSAGE_RECEIVED:
            return ICoreWebView2WebMessageReceivedEventHandler_Invoke((ICoreWebView2WebMessageReceivedEventHandler*)h,
                                                                      sender,
                                                                      (ICoreWebView2WebMessageReceivedEventArgs*)args);
        case EV_NAVIGATION_STARTING:
        case EV_FRAME_NAVIGATION_STARTING:
            return ICoreWebView2NavigationStartingEventHandler_Invoke((ICoreWebView2NavigationStartingEventHandler*)h,
                                                                      sender,
                                                                      (ICoreWebView2NavigationStartingEventArgs*)args);
        case EV_NEW_WINDOW_REQUESTED:
            return ICoreWebView2NewWindowRequestedEventHandler_Invoke((ICoreWebView2NewWindowRequestedEventHandler*)h,
                                                                      sender,
                                                                      (ICoreWebView2NewWindowRequestedEventArgs*)args);
        case EV_CONTENT_LOADING:
            return ICoreWebView2ContentLoadingEventHandler_Invoke((ICoreWebView2ContentLoadingEventHandler*)h, sender,
                                                                  (ICoreWebView2ContentLoadingEventArgs*)args);
        case EV_PROCESS_FAILED:
            return ICoreWebView2ProcessFailedEventHandler_Invoke((ICoreWebView2ProcessFailedEventHandler*)h, sender,
                                                                 (ICoreWebView2ProcessFailedEventArgs*)args);
        case EV_COUNT: break;
    }
    return E_UNEXPECTED;
}

/* The handlers of an event as they are now, each with a reference. */
static struct handler_list snapshot(const struct group* g, enum event ev) {
    /* Handlers run from this copy, so adding or removing during a raise changes neither the list
       being walked nor this raise's set of handlers. Each copied handler gets a reference, so one
       removed mid-raise lives until raise_to releases it. An empty list allocates nothing. */
    struct handler_list copy = {NULL, 0};
    const struct handler_list* list = &g->handlers[ev];
    if (list->n == 0) return copy;
    copy.v = malloc(list->n * sizeof *copy.v);
    if (copy.v == NULL) abort();
    copy.n = list->n;
    for (size_t i = 0; i < list->n; ++i) {
        copy.v[i] = list->v[i];
        IUnknown_AddRef(copy.v[i].handler);
    }
    return copy;
}

/* Raises the event to `handlers` (released afterwards). The event's record
 * comes first: what the handlers call is noted after it. A handler that
 * closes the view stops the others, unless the view was closed before. */
static HRESULT raise_to(struct group* g, enum event ev, struct handler_list handlers, struct object* args,
                        void (*note)(struct record* r, void* ctx), void* ctx) {
    /* The record comes first and gives the handler count. closed_before is taken once: if the
       group was already closed (as for ProcessFailed after the browser exited), every handler
       runs. If it was open, a handler that closes it stops the rest. Example: with three handlers
       where the second calls Close, two run and all three are released. */
    char method[64];
    snprintf(method, sizeof method, "event:%s", EVENT_NAMES[ev]);
    struct record r;
    BOOL closed_before = g->closed || g->env->closed;
    record_begin(&r, g->env->number, closed_before, method);
    if (note != NULL) note(&r, ctx);
    /* The number of handlers in the snapshot, counting those that will be skipped. */
    record_int(&r, (long long)handlers.n);
    record_end(&r);
    HRESULT result = S_OK;
    for (size_t i = 0; i < handlers.n; ++i) {
        if (closed_before || (!g->closed && !g->env->closed)) {
            enter_handler();
            /* The sender is the group's view, the object the handlers registered on. */
            HRESULT hr = invoke_handler(ev, handlers.v[i].handler, (ICoreWebView2*)g->view, args);
            leave_handler();
            /* The first failure is kept and later results are ignored. A failure does not stop the
               remaining handlers. */
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        IUnknown_Release(handlers.v[i].handler);
    }
    free(handlers.v);
    return result;
}

HRESULT raise_event(struct group* g, enum event ev, struct object* args, void (*note)(struct record* r, void* ctx),
                    void* ctx) {
    /* Takes the snapshot now, so handlers registered later in this raise are not called by it. */
    return raise_to(g, ev, snapshot(g, ev), args, note, ctx);
}

/* Adds the failure's kind and reason to an event's record. ctx must point at a struct failure. */
void note_failure(struct record* r, void* failure) {
    const struct failure* f = failure;
    record_int(r, f->kind);
    record_int(r, f->reason);
}

struct browser_exited_args {
    struct object base;
    /* The exit kind that get_BrowserProcessExitKind returns. */
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind;
};

/* The browser process of the environment's browser, as its event gives it
 * (a made-up number). */
#define STANDIN_BROWSER_PID 4242

/* Raises BrowserProcessExited to `handlers` (released afterwards), from the
 * environment's object. */
static HRESULT raise_exited(struct env_state* env, struct handler_list handlers,
                            COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
    /* Unlike raise_to, this never stops early: every handler in the list is called, even though
       the environment is already closed when browser_process_exited calls it. The arguments are
       made fresh for each raise and released at the end; a handler that kept a reference keeps
       them alive. */
    struct record r;
    record_begin(&r, env->number, env->closed, "event:BrowserProcessExited");
    record_int(&r, kind);
    record_int(&r, (long long)handlers.n);
    record_end(&r);
    struct browser_exited_args* args = new_object(K_BROWSER_EXITED_ARGS, sizeof *args, env, NULL, NULL);
    args->kind = kind;
    /* environment_object adds a reference for the sender, which is released after the last
       handler. */
    ICoreWebView2Environment* sender = environment_object(env);
    HRESULT result = S_OK;
    for (size_t i = 0; i < handlers.n; ++i) {
        enter_handler();
        HRESULT hr = ICoreWebView2BrowserProcessExitedEventHandler_Invoke(
            (ICoreWebView2BrowserProcessExitedEventHandler*)handlers.v[i].handler, sender,
            (ICoreWebView2BrowserProcessExitedEventArgs*)args);
        leave_handler();
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        IUnknown_Release(handlers.v[i].handler);
    }
    free(handlers.v);
    ICoreWebView2Environment_Release(sender);
    object_release(&args->base);
    return result;
}

/* The completions still to come are dropped, also those the test holds. */
HRESULT browser_process_exited(struct env_state* env, struct group* g) {
    /* The order matters. The ProcessFailed handlers are copied before close_group releases them.
       The environment's exited handlers are taken out of it, so a second exit finds none. Then the
       environment and every group of it are closed, held completions are dropped, and only after
       all that are ProcessFailed and then BrowserProcessExited raised. */
    struct handler_list failed = {NULL, 0};
    /* With no group, only BrowserProcessExited is raised. */
    if (g != NULL) failed = snapshot(g, EV_PROCESS_FAILED);
    /* The environment's own handlers, taken from it: it calls them once. */
    struct handler_list exited = env->exited;
    memset(&env->exited, 0, sizeof exited);
    /* Set before the groups close, so object_closed answers TRUE for every closable object of this
       environment, including those of groups that were never created. */
    env->closed = TRUE;
    for (struct group* other = g_groups; other != NULL; other = other->next) {
        if (other->env == env) close_group(other);
    }
    /* Called with the environment already closed and its groups closed, before any handler runs. */
    drop_held(env);
    HRESULT result = S_OK;
    if (g != NULL) {
        /* "The reason is always COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED
         * when ProcessFailedKind is ..._BROWSER_PROCESS_EXITED." */
        struct failure failure = {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
                                  COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED};
        /* The arguments are not closable, so a handler can read them although their environment is
           closed. */
        struct object* args = new_process_failed_args(g, failure.kind, failure.reason);
        result = raise_to(g, EV_PROCESS_FAILED, failed, args, note_failure, &failure);
        /* Drops this function's reference. Handlers that kept the arguments hold their own. */
        object_release(args);
    }
    HRESULT hr = raise_exited(env, exited, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
    /* A ProcessFailed failure wins over a BrowserProcessExited one. Otherwise the exited result is
       returned. */
    return FAILED(result) ? result : hr;
}

/* Adds a handler to `list`, for a call of `method` on `o`. */
static HRESULT add_to(struct object* o, struct handler_list* list, const char* method, IUnknown* handler,
                      EventRegistrationToken* token) {
    /* Shared by the view events and the environment's BrowserProcessExited. A stopped call fails
       before the pointers are checked. A NULL handler or token gives E_POINTER and adds nothing.
       The same handler added twice gets two tokens and is called twice per raise. */
    struct call c;
    call_begin(&c, o, method);
    if (c.stop) return call_end(&c, c.hr);
    if (handler == NULL || token == NULL) return call_end(&c, E_POINTER);
    /* Grows by one entry per add. A list that has never had an entry has v NULL, which realloc
       accepts. */
    list->v = realloc(list->v, (list->n + 1) * sizeof *list->v);
    if (list->v == NULL) abort();
    list->v[list->n].token = g_next_token++;
    list->v[list->n].handler = handler;
    /* The list holds this reference until remove_from or close_group releases it. */
    IUnknown_AddRef(handler);
    token->value = list->v[list->n].token;
    ++list->n;
    record_int(&c.rec, token->value);
    return call_end(&c, S_OK);
}

/* A token that names no handler is let be (a guess: the IDL says nothing). */
static HRESULT remove_from(struct object* o, struct handler_list* list, const char* method,
                           EventRegistrationToken token) {
    /* The token is recorded before the stop check, so refused removals show it too. An unknown
       token leaves the list as it is and still answers S_OK. Only the first entry with that token
       is removed, and tokens are unique in any case. */
    struct call c;
    call_begin(&c, o, method);
    record_int(&c.rec, token.value);
    if (c.stop) return call_end(&c, c.hr);
    for (size_t i = 0; i < list->n; ++i) {
        if (list->v[i].token == token.value) {
            IUnknown* handler = list->v[i].handler;
            /* Shifts the later entries down, which keeps the order in which handlers are raised.
               The handler is released only after the list is consistent again. */
            memmove(&list->v[i], &list->v[i + 1], (list->n - i - 1) * sizeof *list->v);
            --list->n;
            IUnknown_Release(handler);
            break;
        }
    }
    return call_end(&c, S_OK);
}

/* This must be a view. Its group holds the handler lists that the view's add and remove calls
   share with raise_event. */
static HRESULT add_handler(void* This, enum event ev, const char* method, IUnknown* handler,
                           EventRegistrationToken* token) {
    struct object* view = This;
    return add_to(view, &view->group->handlers[ev], method, handler, token);
}

static HRESULT remove_handler(void* This, enum event ev, const char* method, EventRegistrationToken token) {
    struct object* view = This;
    return remove_from(view, &view->group->handlers[ev], method, token);
}

/* ---- the parent window, watched while a controller is made --------------------- */

struct subclassed {
    /* A parent window whose procedure was replaced by parent_proc, and the procedure that
       parent_proc passes each message on to. */
    HWND hwnd;
    WNDPROC original;
    struct subclassed* next;
};
/* Newest first. An entry is removed and freed after the original procedure handles WM_NCDESTROY. */
static struct subclassed* g_subclassed;

/* A controller being made. */
struct pending {
    /* The task comes first, so the struct task pointer that complete_controller and
       drop_controller receive can be cast back to the pending entry. */
    struct task task;
    struct group* group;
    /* The reference taken in create_controller. finish_pending or drop_controller releases it once
       and sets the field to NULL. */
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler;
    HRESULT hr; /* the test's fail-completion, else S_OK */
    /* Set once the creation has completed or been dropped. Whichever of the parent's WM_DESTROY,
       the scheduled task or the drop comes first acts, and the others see it done. */
    BOOL done;
    /* g_pendings is newest first. Entries leave it only through unlink_pending, when their task
       runs or is dropped, so a done entry can stay listed until then. */
    struct pending* next;
};
static struct pending* g_pendings;

/* Declared ahead because finish_pending makes the controller object with this destroy function. */
static void controller_destroy(struct object* o);

/* On success the view and the controller are made. The controller's one reference lives here only
   until the handler returns. On failure the group closes and its child window is destroyed, unless
   the parent is being destroyed and takes the child with it. The record's closed flag is always
   FALSE. */
static void finish_pending(struct pending* p, HRESULT hr, BOOL parent_going) {
    struct group* g = p->group;
    p->done = TRUE;
    struct object* controller = NULL;
    if (SUCCEEDED(hr)) {
        g->created = TRUE;
        g->view = new_object(K_VIEW, sizeof(struct object), g->env, g, NULL);
        controller = new_object(K_CONTROLLER, sizeof(struct object), g->env, g, controller_destroy);
        g->controller = controller;
        show_view_window(g);
    } else {
        g->closed = TRUE;
        if (!parent_going && g->child != NULL) DestroyWindow(g->child);
    }
    struct record r;
    char method[80];
    /* For example "complete:CreateCoreWebView2ControllerWithOptions", which fits the 80-byte
       buffer. */
    snprintf(method, sizeof method, "complete:%s", p->task.method);
    record_begin(&r, g->env->number, FALSE, method);
    record_hwnd(&r, g->parent);
    /* The colour the view shows from its first frame, before the handler
     * can set anything on it. */
    if (controller != NULL) {
        record_color(&r, g->background);
    } else {
        record_text(&r, "<none>");
    }
    record_hresult(&r, hr);
    record_end(&r);
    /* The handler runs between enter_handler and leave_handler, so what it calls is known to
       happen inside a handler of the program. */
    enter_handler();
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Invoke(p->handler, hr,
                                                                     (ICoreWebView2Controller*)controller);
    leave_handler();
    /* The handler took its own reference if it keeps the controller. */
    if (controller != NULL) object_unref(controller);
    /* Released only after the handler returns, so the handler object lives through its own call. */
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Release(p->handler);
    p->handler = NULL;
}

/* Unlinks p from g_pendings and frees it. Callers must not use p afterwards. */
static void unlink_pending(struct pending* p) {
    for (struct pending** q = &g_pendings; *q != NULL; q = &(*q)->next) {
        if (*q == p) {
            *q = p->next;
            break;
        }
    }
    free(p);
}

/* The environment closed meanwhile: the creation is abandoned (but for one
 * whose outcome was decided at the call, "late"). */
static void complete_controller(struct task* t) {
    /* A creation already completed by its parent's WM_DESTROY is only unlinked. */
    struct pending* p = (struct pending*)t;
    if (!p->done) {
        HRESULT hr = p->hr;
        /* Only a success is turned into E_ABORT; a failure the test chose is kept. Example: the
           environment closed between the call and this task, hr S_OK and late FALSE, so the
           handler gets E_ABORT and a NULL controller. */
        if (SUCCEEDED(hr) && p->group->env->closed && !t->late) hr = E_ABORT;
        finish_pending(p, hr, FALSE);
    }
    unlink_pending(p);
}

/* A creation whose completion the end of its browser drops: it never comes,
 * and its handler is released. */
static void drop_controller(struct task* t) {
    /* The handler is released without being called, and the record is marked closed. */
    struct pending* p = (struct pending*)t;
    /* (One that its window's end completed already is let go.) */
    if (!p->done) {
        char method[80];
        snprintf(method, sizeof method, "drop:%s", t->method);
        struct record r;
        record_begin(&r, p->group->env->number, TRUE, method);
        record_end(&r);
        p->done = TRUE;
        /* Closed without ever being created, so current_group never returns this group. */
        p->group->closed = TRUE;
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Release(p->handler);
        p->handler = NULL;
    }
    unlink_pending(p);
}

/* "The creation will fail with E_ABORT if parentWindow is destroyed before
 * the creation is finished. If this is caused by a call to DestroyWindow,
 * the creation completed handler will be invoked before DestroyWindow
 * returns": the parent's WM_DESTROY completes every creation still pending
 * for it (also one the test holds, but not one kept "late", which was
 * decided before) before the window's own procedure runs. */
static LRESULT CALLBACK parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    /* Finds the saved procedure for this window. A window with no entry is handled by
       DefWindowProcW. */
    struct subclassed** entry = &g_subclassed;
    while (*entry != NULL && (*entry)->hwnd != hwnd) entry = &(*entry)->next;
    if (*entry == NULL) return DefWindowProcW(hwnd, msg, wp, lp);
    /* Read now, because the entry is freed at WM_NCDESTROY after the original procedure has run. */
    WNDPROC original = (*entry)->original;
    if (msg == WM_DESTROY) {
        /* Noted, with whether it came inside a handler of the program. */
        struct record r;
        /* Not tied to an environment, so the record carries number 0. */
        record_begin(&r, 0, FALSE, "window:WM_DESTROY");
        record_hwnd(&r, hwnd);
        record_end(&r);
        /* finish_pending marks an entry done but leaves it linked, so the walk goes on over the
           same list. Creations that a handler starts here are pushed at the head, behind the walk,
           and are not visited. */
        for (struct pending* p = g_pendings; p != NULL; p = p->next) {
            if (!p->done && !p->task.late && p->group->parent == hwnd) finish_pending(p, E_ABORT, TRUE);
        }
    }
    /* The original procedure runs after the pending creations have completed, which gives the
       order the quoted rule asks for. */
    LRESULT result = CallWindowProcW(original, hwnd, msg, wp, lp);
    /* After the original has handled the window's last message, the entry is dropped. The window's
       procedure is not put back, because the window is gone. */
    if (msg == WM_NCDESTROY) {
        for (entry = &g_subclassed; *entry != NULL; entry = &(*entry)->next) {
            if ((*entry)->hwnd == hwnd) {
                struct subclassed* gone = *entry;
                *entry = gone->next;
                free(gone);
                break;
            }
        }
    }
    return result;
}

/* A window is subclassed once, however many creations name it. SetWindowLongPtrW returns the
   procedure being replaced, which parent_proc calls for every message. The subclass stays until
   WM_NCDESTROY, also after the creations finish. */
static void watch_parent(HWND parent) {
    for (struct subclassed* s = g_subclassed; s != NULL; s = s->next) {
        if (s->hwnd == parent) return;
    }
    struct subclassed* s = calloc(1, sizeof *s);
    if (s == NULL) abort();
    s->hwnd = parent;
    s->original = (WNDPROC)SetWindowLongPtrW(parent, GWLP_WNDPROC, (LONG_PTR)parent_proc);
    s->next = g_subclassed;
    g_subclassed = s;
}

/* ---- the environment -------------------------------------------------------------- */

/* The controller options: the background the view starts with (the others
 * are not imitated). */
struct controller_options {
    /* The base comes first, so the object casts to and from the options interface. */
    struct object base;
    COREWEBVIEW2_COLOR background;
};

/* Starts making a controller for CreateCoreWebView2Controller (`options`
 * NULL) or CreateCoreWebView2ControllerWithOptions. */
static HRESULT create_controller(struct object* env, const char* method, HWND parentWindow,
                                 ICoreWebView2ControllerOptions* options,
                                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    /* Records the handle, whether it is a window, whether it is visible and whether it is a
       top-level window (its root ancestor is itself). The options colour is recorded only for the
       WithOptions method, with "<null>" when none was given. */
    struct call c;
    call_begin(&c, env, method);
    BOOL is_window = IsWindow(parentWindow);
    record_hwnd(&c.rec, parentWindow);
    record_bool(&c.rec, is_window);
    record_bool(&c.rec, is_window && IsWindowVisible(parentWindow));
    record_bool(&c.rec, is_window && GetAncestor(parentWindow, GA_ROOT) == parentWindow);
    const struct controller_options* given = (const struct controller_options*)options;
    if (strcmp(method, "CreateCoreWebView2ControllerWithOptions") == 0) {
        if (given != NULL) {
            record_color(&c.rec, given->background);
        } else {
            record_text(&c.rec, "<null>");
        }
    }
    /* The order decides which error wins. Example: a NULL handler on a closed environment gives
       ERROR_INVALID_STATE, not E_POINTER. Then come the NULL handler, foreign options and the
       handle check. */
    if (c.stop) return call_end(&c, c.hr);
    if (handler == NULL) return call_end(&c, E_POINTER);
    /* Guesses: options that CreateCoreWebView2ControllerOptions did not
     * make are refused, and none at all are the defaults. */
    if (given != NULL && given->base.vtbl != &controller_options_vtbl) return call_end(&c, E_INVALIDARG);
    /* A guess: the IDL names this error for HWND_MESSAGE on Windows 7 (in
     * the handler); a handle that is no window fails the call itself. */
    if (parentWindow != HWND_MESSAGE && !is_window) {
        return call_end(&c, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    }
    /* The group exists only once every argument check has passed, so refused calls leave no group
       behind. */
    struct group* g = new_group(env->env, parentWindow);
    /* "With early initialization, the color remains consistent from the
     * start": the view's window paints it from its first frame. */
    if (given != NULL) g->background = given->background;
    /* A message-only parent gets no child window, no subclass and no call to set_program_window. */
    if (parentWindow != HWND_MESSAGE) {
        WNDCLASSEXW wc;
        memset(&wc, 0, sizeof wc);
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = view_window_proc;
        wc.hInstance = standin_module();
        wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
        wc.lpszClassName = VIEW_WINDOW_CLASS;
        RegisterClassExW(&wc);
        /* Created without WS_VISIBLE and with zero size. show_view_window sizes and shows it once
           the creation succeeds. */
        g->child = CreateWindowExW(0, VIEW_WINDOW_CLASS, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parentWindow,
                                   NULL, standin_module(), NULL);
        /* Gives view_window_proc its group for painting and for clearing child at WM_NCDESTROY. */
        if (g->child != NULL) SetWindowLongPtrW(g->child, GWLP_USERDATA, (LONG_PTR)g);
        /* Subclassed now, so that destroying the parent before the completion runs completes this
           creation with E_ABORT from inside DestroyWindow. */
        watch_parent(parentWindow);
        set_program_window(parentWindow);
    }
    struct pending* p = calloc(1, sizeof *p);
    if (p == NULL) abort();
    p->task.run = complete_controller;
    p->task.method = method;
    p->task.env = env->env;
    p->task.drop = drop_controller;
    p->group = g;
    p->handler = handler;
    /* A reference of its own, because the program may release the handler as soon as the call
       returns. */
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_AddRef(handler);
    /* Without a queued failure p->hr keeps calloc's zero, which is S_OK. */
    take_fail_completion(p->task.method, &p->hr);
    p->next = g_pendings;
    g_pendings = p;
    /* The creation's outcome arrives later through complete_controller, or never if the task is
       dropped. The call itself answers S_OK. */
    schedule_completion(&p->task);
    return call_end(&c, S_OK);
}

static HRESULT STDMETHODCALLTYPE
environment_CreateCoreWebView2Controller(ICoreWebView2Environment10* This, HWND parentWindow,
                                         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    /* CreateCoreWebView2Controller is the options path with no options, so it starts from the
       white background of new_group. */
    return create_controller((struct object*)This, "CreateCoreWebView2Controller", parentWindow, NULL, handler);
}

static HRESULT STDMETHODCALLTYPE environment_CreateCoreWebView2ControllerWithOptions(
    ICoreWebView2Environment10* This, HWND parentWindow, ICoreWebView2ControllerOptions* options,
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    return create_controller((struct object*)This, "CreateCoreWebView2ControllerWithOptions", parentWindow, options,
                             handler);
}

static HRESULT STDMETHODCALLTYPE environment_CreateCoreWebView2ControllerOptions(
    ICoreWebView2Environment10* This, ICoreWebView2ControllerOptions** value) {
    /* *value is cleared before anything else. A stopped call returns its own error ahead of
       E_POINTER. The options are not closable, so they stay readable after their environment
       closes. */
    struct object* env = (struct object*)This;
    struct call c;
    call_begin(&c, env, "CreateCoreWebView2ControllerOptions");
    if (value != NULL) *value = NULL;
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct controller_options* o = new_object(K_CONTROLLER_OPTIONS, sizeof *o, env->env, NULL, NULL);
    /* "By default, this color is set to white." */
    o->background.A = o->background.R = o->background.G = o->background.B = 255;
    *value = (ICoreWebView2ControllerOptions*)o;
    return call_end(&c, S_OK);
}

static HRESULT STDMETHODCALLTYPE controller_options_get_DefaultBackgroundColor(ICoreWebView2ControllerOptions3* This,
                                                                               COREWEBVIEW2_COLOR* value) {
    struct call c;
    /* The same pattern as every getter here: a stopped call wins over a NULL out pointer, which
       gives E_POINTER. */
    call_begin(&c, This, "get_DefaultBackgroundColor");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = ((struct controller_options*)This)->background;
    record_color(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* A guess: the alpha values that the controller's DefaultBackgroundColor
 * takes (0 and 255) are the only ones taken here too. */
static HRESULT STDMETHODCALLTYPE controller_options_put_DefaultBackgroundColor(ICoreWebView2ControllerOptions3* This,
                                                                               COREWEBVIEW2_COLOR value) {
    /* The colour is recorded before the checks. Example: A=128 gives E_INVALIDARG and leaves the
       stored colour as it was. */
    struct call c;
    call_begin(&c, This, "put_DefaultBackgroundColor");
    record_color(&c.rec, value);
    if (c.stop) return call_end(&c, c.hr);
    if (value.A != 0 && value.A != 255) return call_end(&c, E_INVALIDARG);
    ((struct controller_options*)This)->background = value;
    return call_end(&c, S_OK);
}

struct response {
    struct object base;
    /* A counted reference to the program's stream, or NULL. It is not copied, so reads move the
       program's own stream position. */
    IStream* content;
    /* Any int is accepted, here and in put_StatusCode. */
    int status;
    /* This and headers are made by wide_dup, and a NULL argument becomes an empty string. */
    LPWSTR reason;
    LPWSTR headers;
};

/* Releases what the response holds; the memory itself is freed by object_unref. */
static void response_destroy(struct object* o) {
    struct response* r = (struct response*)o;
    if (r->content != NULL) IStream_Release(r->content);
    CoTaskMemFree(r->reason);
    CoTaskMemFree(r->headers);
}

/* Every argument is recorded before the checks. The response keeps the stream without reading it,
   so the body is whatever remains from the stream's position when resource_args_response reads it. */
static HRESULT STDMETHODCALLTYPE environment_CreateWebResourceResponse(ICoreWebView2Environment10* This,
                                                                       IStream* content, int statusCode,
                                                                       LPCWSTR reasonPhrase, LPCWSTR headers,
                                                                       ICoreWebView2WebResourceResponse** response) {
    struct object* env = (struct object*)This;
    struct call c;
    call_begin(&c, env, "CreateWebResourceResponse");
    record_text(&c.rec, content != NULL ? "<stream>" : "<null>");
    record_int(&c.rec, statusCode);
    record_wtext(&c.rec, reasonPhrase);
    record_wtext(&c.rec, headers);
    if (response != NULL) *response = NULL;
    if (c.stop) return call_end(&c, c.hr);
    if (response == NULL) return call_end(&c, E_POINTER);
    struct response* r = new_object(K_RESPONSE, sizeof *r, env->env, NULL, response_destroy);
    r->content = content;
    if (content != NULL) IStream_AddRef(content);
    r->status = statusCode;
    r->reason = wide_dup(reasonPhrase != NULL ? reasonPhrase : L"");
    r->headers = wide_dup(headers != NULL ? headers : L"");
    *response = (ICoreWebView2WebResourceResponse*)r;
    return call_end(&c, S_OK);
}

static HRESULT STDMETHODCALLTYPE environment_get_BrowserVersionString(ICoreWebView2Environment10* This,
                                                                      LPWSTR* versionInfo) {
    /* A stopped call takes priority over a NULL out pointer here, by the order of the checks. The
       string is CoTaskMem, and E_OUTOFMEMORY is returned when wide_dup gives NULL. */
    struct call c;
    call_begin(&c, This, "get_BrowserVersionString");
    if (versionInfo != NULL) *versionInfo = NULL;
    if (c.stop) return call_end(&c, c.hr);
    if (versionInfo == NULL) return call_end(&c, E_POINTER);
    *versionInfo = wide_dup(STANDIN_BROWSER_VERSION);
    record_wtext(&c.rec, *versionInfo);
    return call_end(&c, *versionInfo != NULL ? S_OK : E_OUTOFMEMORY);
}

/* ICoreWebView2Environment5: the end of the environment's browser. */
static HRESULT STDMETHODCALLTYPE environment_add_BrowserProcessExited(
    ICoreWebView2Environment10* This, ICoreWebView2BrowserProcessExitedEventHandler* eventHandler,
    EventRegistrationToken* token) {
    /* These handlers live on the environment's state, not on a group, so closing a controller does
       not release them. They leave only through remove or through browser_process_exited. */
    struct object* env = (struct object*)This;
    return add_to(env, &env->env->exited, "add_BrowserProcessExited", (IUnknown*)eventHandler, token);
}

static HRESULT STDMETHODCALLTYPE environment_remove_BrowserProcessExited(ICoreWebView2Environment10* This,
                                                                         EventRegistrationToken token) {
    /* Removes by token from the environment's list; an unknown token answers S_OK. */
    struct object* env = (struct object*)This;
    return remove_from(env, &env->env->exited, "remove_BrowserProcessExited", token);
}

/* ---- the controller ------------------------------------------------------------------ */

#define GROUP_OF(This) (((struct object*)(This))->group)

/* Reads the group's flag, which starts TRUE. */
static HRESULT STDMETHODCALLTYPE controller_get_IsVisible(ICoreWebView2Controller4* This, BOOL* isVisible) {
    struct call c;
    call_begin(&c, This, "get_IsVisible");
    if (c.stop || isVisible == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *isVisible = GROUP_OF(This)->visible;
    record_bool(&c.rec, *isVisible);
    return call_end(&c, S_OK);
}

/* Any nonzero value is stored as TRUE, so get_IsVisible returns exactly TRUE or FALSE. The child
   window follows at once. */
static HRESULT STDMETHODCALLTYPE controller_put_IsVisible(ICoreWebView2Controller4* This, BOOL isVisible) {
    struct call c;
    call_begin(&c, This, "put_IsVisible");
    record_bool(&c.rec, isVisible);
    if (c.stop) return call_end(&c, c.hr);
    GROUP_OF(This)->visible = isVisible ? TRUE : FALSE;
    show_view_window(GROUP_OF(This));
    return call_end(&c, S_OK);
}

/* The stored rectangle as last put, or the zero rectangle. */
static HRESULT STDMETHODCALLTYPE controller_get_Bounds(ICoreWebView2Controller4* This, RECT* bounds) {
    struct call c;
    call_begin(&c, This, "get_Bounds");
    if (c.stop || bounds == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *bounds = GROUP_OF(This)->bounds;
    record_rect(&c.rec, *bounds);
    return call_end(&c, S_OK);
}

/* Stored without any check and applied to the child window at once, if it shows. */
static HRESULT STDMETHODCALLTYPE controller_put_Bounds(ICoreWebView2Controller4* This, RECT bounds) {
    struct call c;
    call_begin(&c, This, "put_Bounds");
    record_rect(&c.rec, bounds);
    if (c.stop) return call_end(&c, c.hr);
    GROUP_OF(This)->bounds = bounds;
    show_view_window(GROUP_OF(This));
    return call_end(&c, S_OK);
}

/* The keyboard focus goes into the view's window (when it shows). */
static HRESULT STDMETHODCALLTYPE controller_MoveFocus(ICoreWebView2Controller4* This,
                                                      COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    /* The reason is only recorded. Focus moves only into a shown child window, so a hidden or
       transparent view leaves focus where it was and still answers S_OK. */
    struct call c;
    call_begin(&c, This, "MoveFocus");
    record_int(&c.rec, reason);
    if (c.stop) return call_end(&c, c.hr);
    struct group* g = GROUP_OF(This);
    if (g->child != NULL && IsWindowVisible(g->child)) SetFocus(g->child);
    return call_end(&c, S_OK);
}

/* Returns the handle the creation was given, HWND_MESSAGE included. */
static HRESULT STDMETHODCALLTYPE controller_get_ParentWindow(ICoreWebView2Controller4* This, HWND* parentWindow) {
    struct call c;
    call_begin(&c, This, "get_ParentWindow");
    if (c.stop || parentWindow == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *parentWindow = GROUP_OF(This)->parent;
    record_hwnd(&c.rec, *parentWindow);
    return call_end(&c, S_OK);
}

/* Only recorded, but it still fails on the wrong thread or after Close through call_begin. */
static HRESULT STDMETHODCALLTYPE controller_NotifyParentWindowPositionChanged(ICoreWebView2Controller4* This) {
    struct call c;
    call_begin(&c, This, "NotifyParentWindowPositionChanged");
    return call_end(&c, S_OK);
}

/* A second Close fails in call_begin with ERROR_INVALID_STATE, because the group is closed by
   then. The controller and view objects stay allocated for as long as their references last. */
static HRESULT STDMETHODCALLTYPE controller_Close(ICoreWebView2Controller4* This) {
    struct call c;
    call_begin(&c, This, "Close");
    if (c.stop) return call_end(&c, c.hr);
    close_group(GROUP_OF(This));
    return call_end(&c, S_OK);
}

/* Always the same view object, with a reference added for the caller. */
static HRESULT STDMETHODCALLTYPE controller_get_CoreWebView2(ICoreWebView2Controller4* This,
                                                             ICoreWebView2** coreWebView2) {
    struct call c;
    call_begin(&c, This, "get_CoreWebView2");
    if (coreWebView2 != NULL) *coreWebView2 = NULL;
    if (c.stop || coreWebView2 == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct object* view = GROUP_OF(This)->view;
    object_addref(view);
    *coreWebView2 = (ICoreWebView2*)view;
    return call_end(&c, S_OK);
}

/* The live colour, including one set from the options at creation. */
static HRESULT STDMETHODCALLTYPE controller_get_DefaultBackgroundColor(ICoreWebView2Controller4* This,
                                                                       COREWEBVIEW2_COLOR* value) {
    struct call c;
    call_begin(&c, This, "get_DefaultBackgroundColor");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = GROUP_OF(This)->background;
    record_color(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* "The only supported alpha values are 0 and 255, all other values will
 * result in E_INVALIDARG." */
static HRESULT STDMETHODCALLTYPE controller_put_DefaultBackgroundColor(ICoreWebView2Controller4* This,
                                                                       COREWEBVIEW2_COLOR value) {
    /* After the colour is stored, show_view_window hides the child window for A=0 or repaints it
       for A=255. */
    struct call c;
    call_begin(&c, This, "put_DefaultBackgroundColor");
    record_color(&c.rec, value);
    if (c.stop) return call_end(&c, c.hr);
    if (value.A != 0 && value.A != 255) return call_end(&c, E_INVALIDARG);
    GROUP_OF(This)->background = value;
    show_view_window(GROUP_OF(This));
    return call_end(&c, S_OK);
}

/* TRUE until the program puts FALSE. */
static HRESULT STDMETHODCALLTYPE controller_get_AllowExternalDrop(ICoreWebView2Controller4* This, BOOL* value) {
    struct call c;
    call_begin(&c, This, "get_AllowExternalDrop");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = GROUP_OF(This)->external_drop;
    record_bool(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* Any nonzero value is stored as TRUE. Only the flag changes; no window behaviour depends on it. */
static HRESULT STDMETHODCALLTYPE controller_put_AllowExternalDrop(ICoreWebView2Controller4* This, BOOL value) {
    struct call c;
    call_begin(&c, This, "put_AllowExternalDrop");
    record_bool(&c.rec, value);
    if (c.stop) return call_end(&c, c.hr);
    GROUP_OF(This)->external_drop = value ? TRUE : FALSE;
    return call_end(&c, S_OK);
}

/* "Close is implicitly run when the CoreWebView2Controller loses the final
 * reference and is destructed." */
static void controller_destroy(struct object* o) {
    /* Runs from object_unref when the program releases the controller for the last time. The group
       forgets its controller, then closes unless Close already closed it. Released off the window
       thread, the child window is left in place by close_group. */
    struct group* g = o->group;
    g->controller = NULL;
    close_group(g);
}

/* ---- the view ------------------------------------------------------------------------ */

static struct object* group_settings(struct group* g);
/* Declared ahead because the view's getters come before their definitions. */
static struct object* group_profile(struct group* g);

/* The settings object is made on the first call and shared by every later call and by the group's
   reads of its values. */
static HRESULT STDMETHODCALLTYPE view_get_Settings(ICoreWebView2_13* This, ICoreWebView2Settings** settings) {
    struct call c;
    call_begin(&c, This, "get_Settings");
    if (settings != NULL) *settings = NULL;
    if (c.stop || settings == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct object* s = group_settings(GROUP_OF(This));
    object_addref(s);
    *settings = (ICoreWebView2Settings*)s;
    return call_end(&c, S_OK);
}

/* The caller frees the CoTaskMem copy. */
static HRESULT STDMETHODCALLTYPE view_get_Source(ICoreWebView2_13* This, LPWSTR* uri) {
    struct call c;
    call_begin(&c, This, "get_Source");
    if (uri != NULL) *uri = NULL;
    if (c.stop || uri == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct group* g = GROUP_OF(This);
    *uri = wide_dup(g->source != NULL ? g->source : L"about:blank");
    record_wtext(&c.rec, *uri);
    return call_end(&c, S_OK);
}

/* The navigation's events are the test's to raise ("navigate",
 * "content-loading"); the view only takes the address. */
static HRESULT STDMETHODCALLTYPE view_Navigate(ICoreWebView2_13* This, LPCWSTR uri) {
    /* NULL or an empty string is refused. The previous address is freed and replaced, and no
       events are raised. */
    struct call c;
    call_begin(&c, This, "Navigate");
    record_wtext(&c.rec, uri);
    if (c.stop) return call_end(&c, c.hr);
    if (uri == NULL || uri[0] == L'\0') return call_end(&c, E_INVALIDARG);
    struct group* g = GROUP_OF(This);
    CoTaskMemFree(g->source);
    g->source = wide_dup(uri);
    return call_end(&c, S_OK);
}

/* The test's "crash-on-reload": how many reloads are still to end their page
 * process again, and for what reason. */
static int g_crashing_reloads;
/* Shared by every view. crash_on_reload sets it together with the count. */
static COREWEBVIEW2_PROCESS_FAILED_REASON g_crash_reason;

/* Replaces any earlier order instead of adding to it. Example: with a count of 2, the next two
   successful Reload calls on any view each post a crash, and the third posts none. */
void crash_on_reload(int count, COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
    g_crashing_reloads = count;
    g_crash_reason = reason;
}

/* The page's process of a reload ends again, after the reload returned. */
struct page_crash {
    /* The task comes first, so run_page_crash can cast it back. */
    struct task task;
    struct group* group;
    /* Always RENDER_PROCESS_EXITED, with the reason chosen by the test. */
    struct failure failure;
};

/* Runs after Reload has returned. If the group or its environment closed in between, nothing is
   raised, but the task is freed. The handlers are those registered when it runs. */
static void run_page_crash(struct task* t) {
    struct page_crash* crash = (struct page_crash*)t;
    struct group* g = crash->group;
    if (!g->closed && !g->env->closed) {
        struct object* args = new_process_failed_args(g, crash->failure.kind, crash->failure.reason);
        raise_event(g, EV_PROCESS_FAILED, args, note_failure, &crash->failure);
        object_release(args);
    }
    free(crash);
}

static HRESULT STDMETHODCALLTYPE view_Reload(ICoreWebView2_13* This) {
    struct call c;
    call_begin(&c, This, "Reload");
    if (c.stop) return call_end(&c, c.hr);
    /* The count is spent only by a Reload that passed call_begin. The task is posted with
       post_task instead of schedule_completion and has no drop function. */
    if (g_crashing_reloads > 0) {
        --g_crashing_reloads;
        struct page_crash* crash = calloc(1, sizeof *crash);
        if (crash == NULL) abort();
        crash->task.run = run_page_crash;
        crash->task.method = "Reload";
        crash->group = GROUP_OF(This);
        crash->failure.kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
        crash->failure.reason = g_crash_reason;
        post_task(&crash->task);
    }
    return call_end(&c, S_OK);
}

/* The message goes nowhere; it is only recorded. NULL gives E_INVALIDARG, while an empty string is
   accepted. */
static HRESULT post_message(void* This, const char* method, LPCWSTR text) {
    struct call c;
    call_begin(&c, This, method);
    record_wtext(&c.rec, text);
    if (c.stop) return call_end(&c, c.hr);
    return call_end(&c, text != NULL ? S_OK : E_INVALIDARG);
}

static HRESULT STDMETHODCALLTYPE view_PostWebMessageAsJson(ICoreWebView2_13* This, LPCWSTR webMessageAsJson) {
    return post_message(This, "PostWebMessageAsJson", webMessageAsJson);
}

static HRESULT STDMETHODCALLTYPE view_PostWebMessageAsString(ICoreWebView2_13* This, LPCWSTR webMessageAsString) {
    return post_message(This, "PostWebMessageAsString", webMessageAsString);
}

/* The completion of AddScriptToExecuteOnDocumentCreated (with the script's
 * id) or of ExecuteScript (with its result as JSON). */
struct script_done {
    /* The task comes first, so complete_script and drop_script can cast it back. */
    struct task task;
    struct group* group;
    /* A counted reference, released after the handler is called or when the task is dropped. */
    IUnknown* handler;
    /* Selects which handler type the completion invokes. */
    BOOL execute;
    /* The failure the test queued for this completion, else S_OK. */
    HRESULT hr;
    /* CoTaskMem, owned here and freed after the handler returns, so a handler must copy it to keep
       it. NULL when hr failed. */
    LPWSTR result;
};

/* A completion that the end of the browser process drops: never called, its
 * handler released. (WebView2 does not promise that a completion comes once
 * its browser process has ended.) */
static void drop_script(struct task* t) {
    /* Frees everything without calling the handler. */
    struct script_done* d = (struct script_done*)t;
    char method[80];
    snprintf(method, sizeof method, "drop:%s", d->task.method);
    struct record r;
    record_begin(&r, d->group->env->number, TRUE, method);
    record_end(&r);
    IUnknown_Release(d->handler);
    CoTaskMemFree(d->result);
    free(d);
}

/* A completion whose view closed before it came is abandoned with E_ABORT
 * (a guess: the IDL says only that handlers stop after Close); one whose
 * browser process ended is dropped. */
static void complete_script(struct task* t) {
    /* An ended browser drops the completion. A closed view replaces any outcome, a queued failure
       included, with E_ABORT and a NULL result. The record's closed flag is FALSE, because the
       completion does happen. */
    struct script_done* d = (struct script_done*)t;
    struct group* g = d->group;
    if (g->env->closed) {
        drop_script(t);
        return;
    }
    HRESULT hr = d->hr;
    LPCWSTR result = d->result;
    if (g->closed || g->env->closed) {
        hr = E_ABORT;
        result = NULL;
    }
    char method[80];
    snprintf(method, sizeof method, "complete:%s", d->task.method);
    struct record r;
    record_begin(&r, g->env->number, FALSE, method);
    record_wtext(&r, result);
    record_hresult(&r, hr);
    record_end(&r);
    enter_handler();
    if (d->execute) {
        ICoreWebView2ExecuteScriptCompletedHandler_Invoke((ICoreWebView2ExecuteScriptCompletedHandler*)d->handler, hr,
                                                          result);
    } else {
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler_Invoke(
            (ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)d->handler, hr, result);
    }
    leave_handler();
    /* The result string is freed here, so the pointer given to the handler is valid only during
       the call. */
    IUnknown_Release(d->handler);
    CoTaskMemFree(d->result);
    free(d);
}

/* Takes ownership of result. With a queued failure, the result is freed at once so the handler
   sees the failure with NULL. Setting env and drop lets the completion be dropped with its
   environment. */
static void schedule_script(struct group* g, const char* method, IUnknown* handler, BOOL execute, LPWSTR result) {
    struct script_done* d = calloc(1, sizeof *d);
    if (d == NULL) abort();
    d->task.run = complete_script;
    d->task.method = method;
    d->task.env = g->env;
    d->task.drop = drop_script;
    d->group = g;
    d->handler = handler;
    IUnknown_AddRef(handler);
    d->execute = execute;
    d->result = result;
    if (!take_fail_completion(method, &d->hr)) d->hr = S_OK;
    if (FAILED(d->hr)) {
        CoTaskMemFree(d->result);
        d->result = NULL;
    }
    schedule_completion(&d->task);
}

static HRESULT STDMETHODCALLTYPE
view_AddScriptToExecuteOnDocumentCreated(ICoreWebView2_13* This, LPCWSTR javaScript,
                                         ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    struct call c;
    /* NULL script gives E_INVALIDARG, while an empty one is accepted. The script is neither run
       nor stored. The counter rises even without a handler, so ids can skip numbers. Example:
       environment 1, third accepted call, id "{standin-script-1-3}". */
    call_begin(&c, This, "AddScriptToExecuteOnDocumentCreated");
    record_wtext(&c.rec, javaScript);
    record_text(&c.rec, handler != NULL ? "<handler>" : "<null>");
    if (c.stop) return call_end(&c, c.hr);
    if (javaScript == NULL) return call_end(&c, E_INVALIDARG);
    struct group* g = GROUP_OF(This);
    ++g->scripts;
    if (handler != NULL) {
        WCHAR id[64];
        swprintf(id, COUNT_OF(id), L"{standin-script-%d-%d}", g->env->number, g->scripts);
        schedule_script(g, "AddScriptToExecuteOnDocumentCreated", (IUnknown*)handler, FALSE, wide_dup(id));
    }
    return call_end(&c, S_OK);
}

/* Only recorded. There is no stop check, but call_end still turns S_OK into call_begin's error
   when the call was stopped. */
static HRESULT STDMETHODCALLTYPE view_RemoveScriptToExecuteOnDocumentCreated(ICoreWebView2_13* This, LPCWSTR id) {
    struct call c;
    call_begin(&c, This, "RemoveScriptToExecuteOnDocumentCreated");
    record_wtext(&c.rec, id);
    return call_end(&c, S_OK);
}

/* The script is not run. Its completion always carries the JSON text null, unless the test made
   the completion fail. */
static HRESULT STDMETHODCALLTYPE view_ExecuteScript(ICoreWebView2_13* This, LPCWSTR javaScript,
                                                    ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    struct call c;
    call_begin(&c, This, "ExecuteScript");
    record_wtext(&c.rec, javaScript);
    record_text(&c.rec, handler != NULL ? "<handler>" : "<null>");
    if (c.stop) return call_end(&c, c.hr);
    if (javaScript == NULL) return call_end(&c, E_INVALIDARG);
    if (handler != NULL) schedule_script(GROUP_OF(This), "ExecuteScript", (IUnknown*)handler, TRUE, wide_dup(L"null"));
    return call_end(&c, S_OK);
}

static HRESULT STDMETHODCALLTYPE view_AddWebResourceRequestedFilter(ICoreWebView2_13* This, const LPCWSTR uri,
                                                                    const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    struct call c;
    /* The filter is appended whatever it holds. Duplicates are allowed, and each needs a remove of
       its own. */
    call_begin(&c, This, "AddWebResourceRequestedFilter");
    record_wtext(&c.rec, uri);
    record_int(&c.rec, context);
    if (c.stop) return call_end(&c, c.hr);
    struct group* g = GROUP_OF(This);
    struct filter* f = calloc(1, sizeof *f);
    if (f == NULL) abort();
    /* "Specifying a nullptr for the uri is equivalent to an empty string
     * which matches no URIs." */
    f->uri = wide_dup(uri != NULL ? uri : L"");
    f->context = context;
    /* Walks to the tail so the filters keep the order they were added in. */
    struct filter** end = &g->filters;
    while (*end) end = &(*end)->next;
    *end = f;
    return call_end(&c, S_OK);
}

static HRESULT STDMETHODCALLTYPE view_RemoveWebResourceRequestedFilter(
    ICoreWebView2_13* This, const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    struct call c;
    /* Removes the first filter whose context and pattern are both equal. The pattern is compared
       exactly and case-sensitively, with NULL taken as an empty string as in add. */
    call_begin(&c, This, "RemoveWebResourceRequestedFilter");
    record_wtext(&c.rec, uri);
    record_int(&c.rec, context);
    if (c.stop) return call_end(&c, c.hr);
    struct group* g = GROUP_OF(This);
    for (struct filter** f = &g->filters; *f != NULL; f = &(*f)->next) {
        if ((*f)->context == context && wcscmp((*f)->uri, uri != NULL ? uri : L"") == 0) {
            struct filter* gone = *f;
            *f = gone->next;
            CoTaskMemFree(gone->uri);
            free(gone);
            return call_end(&c, S_OK);
        }
    }
    /* "Returns E_INVALIDARG for a filter that was never added." */
    return call_end(&c, E_INVALIDARG);
}

/* The same object each time for a given environment, with a reference added for the caller. */
static HRESULT STDMETHODCALLTYPE view_get_Environment(ICoreWebView2_13* This, ICoreWebView2Environment** environment) {
    struct call c;
    call_begin(&c, This, "get_Environment");
    if (environment != NULL) *environment = NULL;
    if (c.stop || environment == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *environment = environment_object(GROUP_OF(This)->env);
    return call_end(&c, S_OK);
}

/* Made on the first call and shared with later calls. */
static HRESULT STDMETHODCALLTYPE view_get_Profile(ICoreWebView2_13* This, ICoreWebView2Profile** value) {
    struct call c;
    call_begin(&c, This, "get_Profile");
    if (value != NULL) *value = NULL;
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct object* profile = group_profile(GROUP_OF(This));
    object_addref(profile);
    *value = (ICoreWebView2Profile*)profile;
    return call_end(&c, S_OK);
}

/* Generates the add and remove methods of one view event. Both record under the names "add_Name"
   and "remove_Name" and work on the group's list for ev. */
#define VIEW_EVENT(Name, ev, Handler)                                                                           \
    static HRESULT STDMETHODCALLTYPE view_add_##Name(ICoreWebView2_13* This, Handler* eventHandler,             \
                                                     EventRegistrationToken* token) {                           \
        return add_handler(This, ev, "add_" #Name, (IUnknown*)eventHandler, token);                             \
    }                                                                                                           \
    static HRESULT STDMETHODCALLTYPE view_remove_##Name(ICoreWebView2_13* This, EventRegistrationToken token) { \
        return remove_handler(This, ev, "remove_" #Name, token);                                                \
    }
VIEW_EVENT(WebResourceRequested, EV_WEB_RESOURCE_REQUESTED, ICoreWebView2WebResourceRequestedEventHandler)
VIEW_EVENT(WebMessageReceived, EV_WEB_MESSAGE_RECEIVED, ICoreWebView2WebMessageReceivedEventHandler)
VIEW_EVENT(NavigationStarting, EV_NAVIGATION_STARTING, ICoreWebView2NavigationStartingEventHandler)
VIEW_EVENT(FrameNavigationStarting, EV_FRAME_NAVIGATION_STARTING, ICoreWebView2NavigationStartingEventHandler)
VIEW_EVENT(NewWindowRequested, EV_NEW_WINDOW_REQUESTED, ICoreWebView2NewWindowRequestedEventHandler)
VIEW_EVENT(ContentLoading, EV_CONTENT_LOADING, ICoreWebView2ContentLoadingEventHandler)
VIEW_EVENT(ProcessFailed, EV_PROCESS_FAILED, ICoreWebView2ProcessFailedEventHandler)

/* ---- settings and profile --------------------------------------------------------------- */

static HRESULT get_setting(void* This, const char* method, enum setting which, BOOL* value) {
    /* The settings object shares its group with the view, so a value put here is the value that
       group_web_messages_enabled and later gets read. */
    struct call c;
    call_begin(&c, This, method);
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = GROUP_OF(This)->settings_values[which];
    record_bool(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* Any nonzero value is stored as TRUE, so a get returns exactly TRUE or FALSE. */
static HRESULT put_setting(void* This, const char* method, enum setting which, BOOL value) {
    struct call c;
    call_begin(&c, This, method);
    record_bool(&c.rec, value);
    if (c.stop) return call_end(&c, c.hr);
    GROUP_OF(This)->settings_values[which] = value ? TRUE : FALSE;
    return call_end(&c, S_OK);
}

/* Generates one get and one put per BOOL setting. Each passes its own enum index and method name
   to the shared helpers. */
#define SETTING_METHODS(name, initial)                                                                \
    static HRESULT STDMETHODCALLTYPE settings_get_##name(ICoreWebView2Settings9* This, BOOL* value) { \
        return get_setting(This, "get_" #name, SETTING_##name, value);                                \
    }                                                                                                 \
    static HRESULT STDMETHODCALLTYPE settings_put_##name(ICoreWebView2Settings9* This, BOOL value) {  \
        return put_setting(This, "put_" #name, SETTING_##name, value);                                \
    }
/* One pair for each entry of BOOL_SETTINGS, sixteen pairs in all. */
BOOL_SETTINGS(SETTING_METHODS)

static HRESULT STDMETHODCALLTYPE profile_get_PreferredColorScheme(ICoreWebView2Profile* This,
                                                                  COREWEBVIEW2_PREFERRED_COLOR_SCHEME* value) {
    /* Returns the group's scheme, AUTO unless put. */
    struct call c;
    call_begin(&c, This, "get_PreferredColorScheme");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = GROUP_OF(This)->scheme;
    record_int(&c.rec, *value);
    return call_end(&c, S_OK);
}

static HRESULT STDMETHODCALLTYPE profile_put_PreferredColorScheme(ICoreWebView2Profile* This,
                                                                  COREWEBVIEW2_PREFERRED_COLOR_SCHEME value) {
    /* Only AUTO, LIGHT and DARK are accepted. Any other value gives E_INVALIDARG and leaves the
       scheme as it was. */
    struct call c;
    call_begin(&c, This, "put_PreferredColorScheme");
    record_int(&c.rec, value);
    if (c.stop) return call_end(&c, c.hr);
    if (value != COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO && value != COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT &&
        value != COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK) {
        return call_end(&c, E_INVALIDARG);
    }
    GROUP_OF(This)->scheme = value;
    return call_end(&c, S_OK);
}

/* The group keeps the first reference and never releases it. The getters add one more for the
   caller. */
static struct object* group_settings(struct group* g) {
    if (g->settings == NULL) g->settings = new_object(K_SETTINGS, sizeof(struct object), g->env, g, NULL);
    return g->settings;
}

/* The same lazy creation as settings, kept by the group. */
static struct object* group_profile(struct group* g) {
    if (g->profile == NULL) g->profile = new_object(K_PROFILE, sizeof(struct object), g->env, g, NULL);
    return g->profile;
}

/* ---- event arguments -------------------------------------------------------------------- */

/* A text out of an argument object (CoTaskMemAlloc'd, as WebView2 hands it). */
static HRESULT get_text(void* This, const char* method, LPCWSTR text, LPWSTR* out) {
    /* *out is cleared first. The caller frees the returned copy with CoTaskMemFree. The recorded
       text is the copy itself. */
    struct call c;
    call_begin(&c, This, method);
    if (out != NULL) *out = NULL;
    if (c.stop || out == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *out = wide_dup(text);
    record_wtext(&c.rec, *out);
    return call_end(&c, S_OK);
}

/* Returns a value that the caller has already chosen, either fixed or stored in the arguments. */
static HRESULT get_bool(void* This, const char* method, BOOL value, BOOL* out) {
    struct call c;
    call_begin(&c, This, method);
    if (c.stop || out == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *out = value;
    record_bool(&c.rec, value);
    return call_end(&c, S_OK);
}

/* The value is recorded as a signed long long. */
static HRESULT get_uint64(void* This, const char* method, UINT64 value, UINT64* out) {
    struct call c;
    call_begin(&c, This, method);
    if (c.stop || out == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *out = value;
    record_int(&c.rec, (long long)value);
    return call_end(&c, S_OK);
}

struct request {
    struct object base;
    /* The normalized form made by new_resource_args, not the URI the command gave. */
    LPWSTR uri;
};

/* Frees the URI; object_unref frees the object. */
static void request_destroy(struct object* o) { CoTaskMemFree(((struct request*)o)->uri); }

/* Returns the normalized URI, the same string the filters were matched against. */
static HRESULT STDMETHODCALLTYPE request_get_Uri(ICoreWebView2WebResourceRequest* This, LPWSTR* uri) {
    return get_text(This, "get_Uri", ((struct request*)This)->uri, uri);
}

static HRESULT STDMETHODCALLTYPE request_get_Method(ICoreWebView2WebResourceRequest* This, LPWSTR* method) {
    /* Every request is a GET. */
    return get_text(This, "get_Method", L"GET", method);
}

/* A GET has no body. */
static HRESULT STDMETHODCALLTYPE request_get_Content(ICoreWebView2WebResourceRequest* This, IStream** content) {
    /* Answers S_OK with a NULL stream. */
    struct call c;
    call_begin(&c, This, "get_Content");
    if (content != NULL) *content = NULL;
    if (c.stop || content == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    return call_end(&c, S_OK);
}

struct resource_args {
    struct object base;
    /* The one reference new_resource_args made, released by resource_args_destroy. */
    struct object* request;
    /* NULL until put_Response. Counted while set. */
    struct response* response;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
};

/* The request is always set by new_resource_args. The response is released only if one was put. */
static void resource_args_destroy(struct object* o) {
    struct resource_args* a = (struct resource_args*)o;
    object_release(a->request);
    if (a->response != NULL) object_release(&a->response->base);
}

/* The same request object each time, with a reference added. */
static HRESULT STDMETHODCALLTYPE resource_args_get_Request(ICoreWebView2WebResourceRequestedEventArgs* This,
                                                           ICoreWebView2WebResourceRequest** request) {
    struct call c;
    call_begin(&c, This, "get_Request");
    if (request != NULL) *request = NULL;
    if (c.stop || request == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct object* r = ((struct resource_args*)This)->request;
    object_addref(r);
    *request = (ICoreWebView2WebResourceRequest*)r;
    return call_end(&c, S_OK);
}

/* NULL with S_OK while no response has been put. */
static HRESULT STDMETHODCALLTYPE resource_args_get_Response(ICoreWebView2WebResourceRequestedEventArgs* This,
                                                            ICoreWebView2WebResourceResponse** response) {
    struct call c;
    call_begin(&c, This, "get_Response");
    if (response != NULL) *response = NULL;
    if (c.stop || response == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct response* r = ((struct resource_args*)This)->response;
    if (r != NULL) object_addref(&r->base);
    *response = (ICoreWebView2WebResourceResponse*)r;
    return call_end(&c, S_OK);
}

static HRESULT STDMETHODCALLTYPE resource_args_put_Response(ICoreWebView2WebResourceRequestedEventArgs* This,
                                                            ICoreWebView2WebResourceResponse* response) {
    /* Only objects with this file's response vtable are taken, because resource_args_response
       reads their fields. The new response gets its reference before the old one is released, so
       putting the same response again does not free it. NULL clears the response. */
    struct call c;
    call_begin(&c, This, "put_Response");
    record_text(&c.rec, response != NULL ? "<response>" : "<null>");
    if (c.stop) return call_end(&c, c.hr);
    struct object* given = (struct object*)response;
    /* Only a response that CreateWebResourceResponse made can be read here. */
    if (given != NULL && (given->vtbl != &response_vtbl)) return call_end(&c, E_INVALIDARG);
    struct resource_args* a = (struct resource_args*)This;
    if (given != NULL) object_addref(given);
    if (a->response != NULL) object_release(&a->response->base);
    a->response = (struct response*)given;
    return call_end(&c, S_OK);
}

/* The context given when the arguments were made. */
static HRESULT STDMETHODCALLTYPE resource_args_get_ResourceContext(ICoreWebView2WebResourceRequestedEventArgs* This,
                                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
    struct call c;
    call_begin(&c, This, "get_ResourceContext");
    if (c.stop || context == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *context = ((struct resource_args*)This)->context;
    record_int(&c.rec, *context);
    return call_end(&c, S_OK);
}

/* The same stream, not a clone, so the program and resource_args_response share its position. */
static HRESULT STDMETHODCALLTYPE response_get_Content(ICoreWebView2WebResourceResponse* This, IStream** content) {
    struct call c;
    call_begin(&c, This, "get_Content");
    if (content != NULL) *content = NULL;
    if (c.stop || content == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct response* r = (struct response*)This;
    if (r->content != NULL) IStream_AddRef(r->content);
    *content = r->content;
    return call_end(&c, S_OK);
}

/* The new stream gets its reference before the old one is released, so putting the same stream
   again keeps it alive. */
static HRESULT STDMETHODCALLTYPE response_put_Content(ICoreWebView2WebResourceResponse* This, IStream* content) {
    struct call c;
    call_begin(&c, This, "put_Content");
    record_text(&c.rec, content != NULL ? "<stream>" : "<null>");
    if (c.stop) return call_end(&c, c.hr);
    struct response* r = (struct response*)This;
    if (content != NULL) IStream_AddRef(content);
    if (r->content != NULL) IStream_Release(r->content);
    r->content = content;
    return call_end(&c, S_OK);
}

/* Returns the status given at creation or by the last put. */
static HRESULT STDMETHODCALLTYPE response_get_StatusCode(ICoreWebView2WebResourceResponse* This, int* statusCode) {
    struct call c;
    call_begin(&c, This, "get_StatusCode");
    if (c.stop || statusCode == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *statusCode = ((struct response*)This)->status;
    record_int(&c.rec, *statusCode);
    return call_end(&c, S_OK);
}

/* Stored without any range check. */
static HRESULT STDMETHODCALLTYPE response_put_StatusCode(ICoreWebView2WebResourceResponse* This, int statusCode) {
    struct call c;
    call_begin(&c, This, "put_StatusCode");
    record_int(&c.rec, statusCode);
    if (c.stop) return call_end(&c, c.hr);
    ((struct response*)This)->status = statusCode;
    return call_end(&c, S_OK);
}

/* Returns the stored phrase, an empty string if none was given. */
static HRESULT STDMETHODCALLTYPE response_get_ReasonPhrase(ICoreWebView2WebResourceResponse* This,
                                                           LPWSTR* reasonPhrase) {
    return get_text(This, "get_ReasonPhrase", ((struct response*)This)->reason, reasonPhrase);
}

/* NULL becomes an empty string, as in CreateWebResourceResponse. */
static HRESULT STDMETHODCALLTYPE response_put_ReasonPhrase(ICoreWebView2WebResourceResponse* This,
                                                           LPCWSTR reasonPhrase) {
    struct call c;
    call_begin(&c, This, "put_ReasonPhrase");
    record_wtext(&c.rec, reasonPhrase);
    if (c.stop) return call_end(&c, c.hr);
    struct response* r = (struct response*)This;
    CoTaskMemFree(r->reason);
    r->reason = wide_dup(reasonPhrase != NULL ? reasonPhrase : L"");
    return call_end(&c, S_OK);
}

struct message_args {
    struct object base;
    /* Each of these three strings is a CoTaskMem copy made by new_message_args and freed by
       message_args_destroy. */
    LPWSTR source;
    LPWSTR json;
    LPWSTR text; /* NULL for a post that is no text */
};

/* CoTaskMemFree accepts NULL, so a message without text needs no check. */
static void message_args_destroy(struct object* o) {
    struct message_args* a = (struct message_args*)o;
    CoTaskMemFree(a->source);
    CoTaskMemFree(a->json);
    CoTaskMemFree(a->text);
}

/* Returns the source string the test gave for the message. */
static HRESULT STDMETHODCALLTYPE message_args_get_Source(ICoreWebView2WebMessageReceivedEventArgs* This,
                                                         LPWSTR* value) {
    return get_text(This, "get_Source", ((struct message_args*)This)->source, value);
}

/* Every message has JSON, whether or not it was posted as a string. */
static HRESULT STDMETHODCALLTYPE message_args_get_WebMessageAsJson(ICoreWebView2WebMessageReceivedEventArgs* This,
                                                                   LPWSTR* value) {
    return get_text(This, "get_WebMessageAsJson", ((struct message_args*)This)->json, value);
}

/* "If the message posted is some other kind of JavaScript type this method
 * fails with E_INVALIDARG." */
static HRESULT STDMETHODCALLTYPE message_args_TryGetWebMessageAsString(ICoreWebView2WebMessageReceivedEventArgs* This,
                                                                       LPWSTR* value) {
    /* With text, the call goes through get_text and its record. Without text, the call gets its
       own record and answers E_INVALIDARG, unless call_begin stopped it. */
    struct message_args* a = (struct message_args*)This;
    if (a->text != NULL) return get_text(This, "TryGetWebMessageAsString", a->text, value);
    struct call c;
    call_begin(&c, This, "TryGetWebMessageAsString");
    if (value != NULL) *value = NULL;
    return call_end(&c, c.stop ? c.hr : E_INVALIDARG);
}

struct navigation_args {
    struct object base;
    LPWSTR uri;
    /* navigation_args_cancel reads this after the raise. */
    BOOL cancel;
    /* The group's navigation counter after its increment. */
    UINT64 id;
};

static void navigation_args_destroy(struct object* o) { CoTaskMemFree(((struct navigation_args*)o)->uri); }

/* The URI as the test gave it, not normalized like a resource request's. */
static HRESULT STDMETHODCALLTYPE navigation_args_get_Uri(ICoreWebView2NavigationStartingEventArgs* This, LPWSTR* uri) {
    return get_text(This, "get_Uri", ((struct navigation_args*)This)->uri, uri);
}

static HRESULT STDMETHODCALLTYPE navigation_args_get_IsUserInitiated(ICoreWebView2NavigationStartingEventArgs* This,
                                                                     BOOL* value) {
    /* Fixed: every navigation is reported as started by the user. */
    return get_bool(This, "get_IsUserInitiated", TRUE, value);
}

static HRESULT STDMETHODCALLTYPE navigation_args_get_IsRedirected(ICoreWebView2NavigationStartingEventArgs* This,
                                                                  BOOL* value) {
    /* Fixed: no navigation is reported as redirected. */
    return get_bool(This, "get_IsRedirected", FALSE, value);
}

/* Returns the value last put by a handler, FALSE until then. */
static HRESULT STDMETHODCALLTYPE navigation_args_get_Cancel(ICoreWebView2NavigationStartingEventArgs* This,
                                                            BOOL* cancel) {
    return get_bool(This, "get_Cancel", ((struct navigation_args*)This)->cancel, cancel);
}

static HRESULT STDMETHODCALLTYPE navigation_args_put_Cancel(ICoreWebView2NavigationStartingEventArgs* This,
                                                            BOOL cancel) {
    /* Any nonzero value is stored as TRUE. */
    struct call c;
    call_begin(&c, This, "put_Cancel");
    record_bool(&c.rec, cancel);
    if (c.stop) return call_end(&c, c.hr);
    ((struct navigation_args*)This)->cancel = cancel ? TRUE : FALSE;
    return call_end(&c, S_OK);
}

/* Returns the id given when the arguments were made. */
static HRESULT STDMETHODCALLTYPE navigation_args_get_NavigationId(ICoreWebView2NavigationStartingEventArgs* This,
                                                                  UINT64* id) {
    return get_uint64(This, "get_NavigationId", ((struct navigation_args*)This)->id, id);
}

struct new_window_args {
    struct object base;
    LPWSTR uri;
    /* Returned to the test through new_window_args_result. */
    BOOL handled;
    /* Counted while set; released in new_window_args_destroy. */
    ICoreWebView2* new_window;
};

/* Frees the URI and drops any view that a handler put. */
static void new_window_args_destroy(struct object* o) {
    struct new_window_args* a = (struct new_window_args*)o;
    CoTaskMemFree(a->uri);
    if (a->new_window != NULL) ICoreWebView2_Release(a->new_window);
}

/* The URI the test gave for the request. */
static HRESULT STDMETHODCALLTYPE new_window_args_get_Uri(ICoreWebView2NewWindowRequestedEventArgs* This, LPWSTR* uri) {
    return get_text(This, "get_Uri", ((struct new_window_args*)This)->uri, uri);
}

/* Takes any ICoreWebView2 without the vtable check that put_Response makes. The new view gets its
   reference before the old one is released. NULL clears it. */
static HRESULT STDMETHODCALLTYPE new_window_args_put_NewWindow(ICoreWebView2NewWindowRequestedEventArgs* This,
                                                               ICoreWebView2* newWindow) {
    struct call c;
    call_begin(&c, This, "put_NewWindow");
    record_text(&c.rec, newWindow != NULL ? "<view>" : "<null>");
    if (c.stop) return call_end(&c, c.hr);
    struct new_window_args* a = (struct new_window_args*)This;
    if (newWindow != NULL) ICoreWebView2_AddRef(newWindow);
    if (a->new_window != NULL) ICoreWebView2_Release(a->new_window);
    a->new_window = newWindow;
    return call_end(&c, S_OK);
}

/* NULL with S_OK until a handler puts a view. */
static HRESULT STDMETHODCALLTYPE new_window_args_get_NewWindow(ICoreWebView2NewWindowRequestedEventArgs* This,
                                                               ICoreWebView2** newWindow) {
    struct call c;
    call_begin(&c, This, "get_NewWindow");
    if (newWindow != NULL) *newWindow = NULL;
    if (c.stop || newWindow == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    struct new_window_args* a = (struct new_window_args*)This;
    if (a->new_window != NULL) ICoreWebView2_AddRef(a->new_window);
    *newWindow = a->new_window;
    return call_end(&c, S_OK);
}

/* Any nonzero value is stored as TRUE. */
static HRESULT STDMETHODCALLTYPE new_window_args_put_Handled(ICoreWebView2NewWindowRequestedEventArgs* This,
                                                             BOOL handled) {
    struct call c;
    call_begin(&c, This, "put_Handled");
    record_bool(&c.rec, handled);
    if (c.stop) return call_end(&c, c.hr);
    ((struct new_window_args*)This)->handled = handled ? TRUE : FALSE;
    return call_end(&c, S_OK);
}

/* Returns the value last put by a handler, FALSE until then. */
static HRESULT STDMETHODCALLTYPE new_window_args_get_Handled(ICoreWebView2NewWindowRequestedEventArgs* This,
                                                             BOOL* handled) {
    return get_bool(This, "get_Handled", ((struct new_window_args*)This)->handled, handled);
}

/* Fixed: every new-window request is reported as started by the user. */
static HRESULT STDMETHODCALLTYPE new_window_args_get_IsUserInitiated(ICoreWebView2NewWindowRequestedEventArgs* This,
                                                                     BOOL* value) {
    return get_bool(This, "get_IsUserInitiated", TRUE, value);
}

struct content_loading_args {
    struct object base;
    /* The id of the newest navigation made for the group, 0 if none was made yet. */
    UINT64 id;
    /* Whether the loading content is an error page, as the test chose. */
    BOOL error_page;
};

static HRESULT STDMETHODCALLTYPE content_loading_args_get_IsErrorPage(ICoreWebView2ContentLoadingEventArgs* This,
                                                                      BOOL* value) {
    return get_bool(This, "get_IsErrorPage", ((struct content_loading_args*)This)->error_page, value);
}

static HRESULT STDMETHODCALLTYPE content_loading_args_get_NavigationId(ICoreWebView2ContentLoadingEventArgs* This,
                                                                       UINT64* value) {
    return get_uint64(This, "get_NavigationId", ((struct content_loading_args*)This)->id, value);
}

struct process_failed_args {
    struct object base;
    /* Stored as given by new_process_failed_args. */
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason;
};

/* Returns the kind given when the arguments were made. */
static HRESULT STDMETHODCALLTYPE process_failed_args_get_ProcessFailedKind(ICoreWebView2ProcessFailedEventArgs2* This,
                                                                           COREWEBVIEW2_PROCESS_FAILED_KIND* value) {
    struct call c;
    call_begin(&c, This, "get_ProcessFailedKind");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = ((struct process_failed_args*)This)->kind;
    record_int(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* Returns the reason given when the arguments were made. */
static HRESULT STDMETHODCALLTYPE process_failed_args_get_Reason(ICoreWebView2ProcessFailedEventArgs2* This,
                                                                COREWEBVIEW2_PROCESS_FAILED_REASON* value) {
    struct call c;
    call_begin(&c, This, "get_Reason");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = ((struct process_failed_args*)This)->reason;
    record_int(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* "The exit code is always 1 when ProcessFailedKind is ..._BROWSER_PROCESS_EXITED,
 * and STILL_ACTIVE (259) when ProcessFailedKind is ..._RENDER_PROCESS_UNRESPONSIVE";
 * 1 for the other kinds too (a guess). */
static HRESULT STDMETHODCALLTYPE process_failed_args_get_ExitCode(ICoreWebView2ProcessFailedEventArgs2* This,
                                                                  int* value) {
    /* Only the kind decides the code: RENDER_PROCESS_UNRESPONSIVE gives STILL_ACTIVE and any other
       kind gives 1. */
    struct call c;
    call_begin(&c, This, "get_ExitCode");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    BOOL unresponsive =
        ((struct process_failed_args*)This)->kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
    *value = unresponsive ? STILL_ACTIVE : 1;
    record_int(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* browser_process_exited always makes these arguments with the FAILED kind. */
static HRESULT STDMETHODCALLTYPE browser_exited_args_get_BrowserProcessExitKind(
    ICoreWebView2BrowserProcessExitedEventArgs* This, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* value) {
    struct call c;
    call_begin(&c, This, "get_BrowserProcessExitKind");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = ((struct browser_exited_args*)This)->kind;
    record_int(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* The same fixed id for every environment. */
static HRESULT STDMETHODCALLTYPE
browser_exited_args_get_BrowserProcessId(ICoreWebView2BrowserProcessExitedEventArgs* This, UINT32* value) {
    struct call c;
    call_begin(&c, This, "get_BrowserProcessId");
    if (c.stop || value == NULL) return call_end(&c, c.stop ? c.hr : E_POINTER);
    *value = STANDIN_BROWSER_PID;
    record_int(&c.rec, *value);
    return call_end(&c, S_OK);
}

/* ---- event arguments for the commands -------------------------------------------------- */

/* The URI as WebView2 compares it with the filters: without its fragment,
 * scheme and host in lower case, and "/" as the path of one that has none. */
static char* normalized_uri(const char* uri) {
    size_t n = strcspn(uri, "#");
    struct text t = {0};
    const char* scheme_end = strstr(uri, "://");
    /* Without "://" before the fragment, the text is copied unchanged up to the fragment. Example:
       "about:blank#x" becomes "about:blank". */
    if (scheme_end == NULL || (size_t)(scheme_end - uri) > n) {
        text_add(&t, uri, n);
    } else {
        size_t authority_start = (size_t)(scheme_end - uri) + 3;
        size_t authority_end = authority_start + strcspn(uri + authority_start, "/?#");
        if (authority_end > n) authority_end = n;
        /* Lowers the scheme, the "://" and the whole authority together, user info and port
           included. Only ASCII letters are changed. */
        for (size_t i = 0; i < authority_end; ++i) {
            char ch = uri[i];
            if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
            text_add(&t, &ch, 1);
        }
        /* A "/" is inserted only when the authority runs to the end or is followed by '?'. An
           existing path is kept as it is. */
        if (authority_end == n || uri[authority_end] != '/') text_add(&t, "/", 1);
        text_add(&t, uri + authority_end, n - authority_end);
    }
    /* Input like "#top" adds nothing above. The empty piece added here still gives the caller a
       string to pass to strlen and free. */
    if (t.data == NULL) text_add(&t, "", 0);
    return t.data;
}

/* WebView2's filter wildcards: `*` any run of characters, `?` one, and `\`
 * before either of them that character itself. */
static BOOL wildcard_match(LPCWSTR pattern, LPCWSTR s) {
    /* star points just past the last '*' seen, and resume is where in s that star's match began.
       On a mismatch the star takes one more character and matching restarts there. Example: "a*c"
       against "abxc" tries c at b, then at x, then matches c at c, so the result is TRUE. */
    LPCWSTR star = NULL;
    LPCWSTR resume = NULL;
    for (;;) {
        /* At the end of s, trailing stars match nothing, and the pattern must be finished too.
           Example: "a**" matches "a". */
        if (*s == L'\0') {
            while (*pattern == L'*') ++pattern;
            return *pattern == L'\0';
        }
        LPCWSTR next = NULL;
        /* A backslash escapes only '*' and '?'; the escaped character must appear literally in s.
           Any other backslash is an ordinary character handled by the literal branch. */
        if (pattern[0] == L'\\' && (pattern[1] == L'*' || pattern[1] == L'?')) {
            if (*s == pattern[1]) next = pattern + 2;
        } else if (*pattern == L'*') {
            /* s is not advanced, so a star can match nothing at all. */
            star = ++pattern;
            resume = s;
            continue;
        } else if (*pattern == L'?' || (*pattern != L'\0' && *pattern == *s)) {
            next = pattern + 1;
        }
        if (next != NULL) {
            pattern = next;
            ++s;
        } else if (star != NULL) {
            pattern = star;
            s = ++resume;
        } else {
            return FALSE;
        }
    }
}

BOOL view_filters_match(struct group* g, const char* uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    char* normal = normalized_uri(uri);
    LPWSTR wide = wide_of(normal, strlen(normal));
    free(normal);
    BOOL matched = FALSE;
    for (struct filter* f = g->filters; f != NULL && !matched && wide != NULL; f = f->next) {
        BOOL context_matches = f->context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f->context == context;
        matched = context_matches && wildcard_match(f->uri, wide);
    }
    CoTaskMemFree(wide);
    return matched;
}

struct object* new_resource_args(struct group* g, const char* uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    /* The request and the arguments belong to the environment but to no group, and neither kind is
       closable. The arguments take over the request's first reference. */
    struct request* request = new_object(K_REQUEST, sizeof *request, g->env, NULL, request_destroy);
    char* normal = normalized_uri(uri);
    request->uri = wide_of(normal, strlen(normal));
    free(normal);
    struct resource_args* a = new_object(K_RESOURCE_ARGS, sizeof *a, g->env, NULL, resource_args_destroy);
    a->request = &request->base;
    a->context = context;
    return &a->base;
}

BOOL resource_args_response(struct object* args, int* status, char** reason, char** headers, struct text* body) {
    /* FALSE when no handler put a response. On TRUE, the caller owns reason, headers and the body
       text. The stream is read from its current position to its end in 16 KiB pieces, so a second
       call, or a stream already read, gives an empty body. */
    struct response* r = ((struct resource_args*)args)->response;
    if (r == NULL) return FALSE;
    *status = r->status;
    *reason = utf8_of(r->reason);
    *headers = utf8_of(r->headers);
    /* From where the stream stands, as WebView2 reads it. */
    if (r->content != NULL) {
        char buf[16384];
        for (;;) {
            ULONG got = 0;
            HRESULT hr = IStream_Read(r->content, buf, sizeof buf, &got);
            if (got > 0) text_add(body, buf, got);
            /* A read that returned bytes continues the loop, even with S_FALSE. Only a failure or
               a read of zero bytes ends it. */
            if (FAILED(hr) || got == 0) break;
        }
    }
    /* An empty or missing stream still leaves body holding an empty string. */
    if (body->data == NULL) text_add(body, "", 0);
    return TRUE;
}

struct object* new_message_args(struct group* g, const char* text, size_t text_n, const char* json, size_t json_n,
                                const char* source, BOOL is_string) {
    /* text is kept only for a post that is a string, so TryGetWebMessageAsString fails for the
       others. source must be NUL-terminated, because strlen measures it. */
    struct message_args* a = new_object(K_MESSAGE_ARGS, sizeof *a, g->env, NULL, message_args_destroy);
    a->source = wide_of(source, strlen(source));
    a->json = wide_of(json, json_n);
    a->text = is_string ? wide_of(text, text_n) : NULL;
    return &a->base;
}

struct object* new_navigation_args(struct group* g, const char* uri) {
    struct navigation_args* a = new_object(K_NAVIGATION_ARGS, sizeof *a, g->env, NULL, navigation_args_destroy);
    a->uri = wide_of(uri, strlen(uri));
    /* Pre-increment: a group's first navigation gets id 1. */
    a->id = ++g->navigation_id;
    return &a->base;
}

/* Whatever the last put_Cancel left, FALSE if no handler put one. */
BOOL navigation_args_cancel(struct object* args) { return ((struct navigation_args*)args)->cancel; }

struct object* new_new_window_args(struct group* g, const char* uri) {
    /* handled and new_window start FALSE and NULL from calloc. */
    struct new_window_args* a = new_object(K_NEW_WINDOW_ARGS, sizeof *a, g->env, NULL, new_window_args_destroy);
    a->uri = wide_of(uri, strlen(uri));
    return &a->base;
}

/* new_window is TRUE when a handler put any view, whatever it was. */
void new_window_args_result(struct object* args, BOOL* handled, BOOL* new_window) {
    struct new_window_args* a = (struct new_window_args*)args;
    *handled = a->handled;
    *new_window = a->new_window != NULL;
}

struct object* new_content_loading_args(struct group* g, BOOL error_page) {
    struct content_loading_args* a = new_object(K_CONTENT_LOADING_ARGS, sizeof *a, g->env, NULL, NULL);
    /* Copies the group's current navigation id, so it matches the newest navigation arguments made
       for the group. */
    a->id = g->navigation_id;
    a->error_page = error_page;
    return &a->base;
}

struct object* new_process_failed_args(struct group* g, COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                                       COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
    /* Used both for page crashes after Reload and for the end of the browser process. */
    struct process_failed_args* a = new_object(K_PROCESS_FAILED_ARGS, sizeof *a, g->env, NULL, NULL);
    a->kind = kind;
    a->reason = reason;
    return &a->base;
}

/* ---- the vtables ------------------------------------------------------------------------- */

void objects_init(void) {
    /* For each vtable the order is fixed: fill_stubs first, because it rewrites every slot, then
       IUnknown, then the imitated methods. A slot not named here keeps its stub and answers
       E_NOTIMPL. */
    fill_stubs(&environment_vtbl, sizeof environment_vtbl);
    SET_IUNKNOWN(environment_vtbl, environment);
    environment_vtbl.CreateCoreWebView2Controller = environment_CreateCoreWebView2Controller;
    environment_vtbl.CreateWebResourceResponse = environment_CreateWebResourceResponse;
    environment_vtbl.get_BrowserVersionString = environment_get_BrowserVersionString;
    environment_vtbl.CreateCoreWebView2ControllerOptions = environment_CreateCoreWebView2ControllerOptions;
    environment_vtbl.CreateCoreWebView2ControllerWithOptions = environment_CreateCoreWebView2ControllerWithOptions;
    environment_vtbl.add_BrowserProcessExited = environment_add_BrowserProcessExited;
    environment_vtbl.remove_BrowserProcessExited = environment_remove_BrowserProcessExited;

    fill_stubs(&controller_options_vtbl, sizeof controller_options_vtbl);
    SET_IUNKNOWN(controller_options_vtbl, controller_options);
    controller_options_vtbl.get_DefaultBackgroundColor = controller_options_get_DefaultBackgroundColor;
    controller_options_vtbl.put_DefaultBackgroundColor = controller_options_put_DefaultBackgroundColor;

    fill_stubs(&controller_vtbl, sizeof controller_vtbl);
    SET_IUNKNOWN(controller_vtbl, controller);
    controller_vtbl.get_IsVisible = controller_get_IsVisible;
    controller_vtbl.put_IsVisible = controller_put_IsVisible;
    controller_vtbl.get_Bounds = controller_get_Bounds;
    controller_vtbl.put_Bounds = controller_put_Bounds;
    controller_vtbl.MoveFocus = controller_MoveFocus;
    controller_vtbl.get_ParentWindow = controller_get_ParentWindow;
    controller_vtbl.NotifyParentWindowPositionChanged = controller_NotifyParentWindowPositionChanged;
    controller_vtbl.Close = controller_Close;
    controller_vtbl.get_CoreWebView2 = controller_get_CoreWebView2;
    controller_vtbl.get_DefaultBackgroundColor = controller_get_DefaultBackgroundColor;
    controller_vtbl.put_DefaultBackgroundColor = controller_put_DefaultBackgroundColor;
    controller_vtbl.get_AllowExternalDrop = controller_get_AllowExternalDrop;
    controller_vtbl.put_AllowExternalDrop = controller_put_AllowExternalDrop;

    fill_stubs(&view_vtbl, sizeof view_vtbl);
    SET_IUNKNOWN(view_vtbl, view);
    view_vtbl.get_Settings = view_get_Settings;
    view_vtbl.get_Source = view_get_Source;
    view_vtbl.Navigate = view_Navigate;
    view_vtbl.Reload = view_Reload;
    view_vtbl.PostWebMessageAsJson = view_PostWebMessageAsJson;
    view_vtbl.PostWebMessageAsString = view_PostWebMessageAsString;
    view_vtbl.AddScriptToExecuteOnDocumentCreated = view_AddScriptToExecuteOnDocumentCreated;
    view_vtbl.RemoveScriptToExecuteOnDocumentCreated = view_RemoveScriptToExecuteOnDocumentCreated;
    view_vtbl.ExecuteScript = view_ExecuteScript;
    view_vtbl.AddWebResourceRequestedFilter = view_AddWebResourceRequestedFilter;
    view_vtbl.RemoveWebResourceRequestedFilter = view_RemoveWebResourceRequestedFilter;
    view_vtbl.get_Environment = view_get_Environment;
    view_vtbl.get_Profile = view_get_Profile;
/* Sets the add and remove slots of one view event to the pair made by VIEW_EVENT. */
#define SET_VIEW_EVENT(Name)                \
    view_vtbl.add_##Name = view_add_##Name; \
    view_vtbl.remove_##Name = view_remove_##Name
    SET_VIEW_EVENT(WebResourceRequested);
    SET_VIEW_EVENT(WebMessageReceived);
    SET_VIEW_EVENT(NavigationStarting);
    SET_VIEW_EVENT(FrameNavigationStarting);
    SET_VIEW_EVENT(NewWindowRequested);
    SET_VIEW_EVENT(ContentLoading);
    SET_VIEW_EVENT(ProcessFailed);

    fill_stubs(&settings_vtbl, sizeof settings_vtbl);
    SET_IUNKNOWN(settings_vtbl, settings);
/* Sets the get and put slots of one setting to the pair made by SETTING_METHODS. */
#define SET_SETTING(name, initial)                  \
    settings_vtbl.get_##name = settings_get_##name; \
    settings_vtbl.put_##name = settings_put_##name;
    /* Covers all sixteen BOOL settings, so none of them is left on a stub. */
    BOOL_SETTINGS(SET_SETTING)

    fill_stubs(&profile_vtbl, sizeof profile_vtbl);
    SET_IUNKNOWN(profile_vtbl, profile);
    profile_vtbl.get_PreferredColorScheme = profile_get_PreferredColorScheme;
    profile_vtbl.put_PreferredColorScheme = profile_put_PreferredColorScheme;

    fill_stubs(&resource_args_vtbl, sizeof resource_args_vtbl);
    SET_IUNKNOWN(resource_args_vtbl, resource_args);
    resource_args_vtbl.get_Request = resource_args_get_Request;
    resource_args_vtbl.get_Response = resource_args_get_Response;
    resource_args_vtbl.put_Response = resource_args_put_Response;
    resource_args_vtbl.get_ResourceContext = resource_args_get_ResourceContext;

    fill_stubs(&request_vtbl, sizeof request_vtbl);
    SET_IUNKNOWN(request_vtbl, request);
    request_vtbl.get_Uri = request_get_Uri;
    request_vtbl.get_Method = request_get_Method;
    request_vtbl.get_Content = request_get_Content;

    fill_stubs(&response_vtbl, sizeof response_vtbl);
    SET_IUNKNOWN(response_vtbl, response);
    response_vtbl.get_Content = response_get_Content;
    response_vtbl.put_Content = response_put_Content;
    response_vtbl.get_StatusCode = response_get_StatusCode;
    response_vtbl.put_StatusCode = response_put_StatusCode;
    response_vtbl.get_ReasonPhrase = response_get_ReasonPhrase;
    response_vtbl.put_ReasonPhrase = response_put_ReasonPhrase;

    fill_stubs(&message_args_vtbl, sizeof message_args_vtbl);
    SET_IUNKNOWN(message_args_vtbl, message_args);
    message_args_vtbl.get_Source = message_args_get_Source;
    message_args_vtbl.get_WebMessageAsJson = message_args_get_WebMessageAsJson;
    message_args_vtbl.TryGetWebMessageAsString = message_args_TryGetWebMessageAsString;

    fill_stubs(&navigation_args_vtbl, sizeof navigation_args_vtbl);
    SET_IUNKNOWN(navigation_args_vtbl, navigation_args);
    navigation_args_vtbl.get_Uri = navigation_args_get_Uri;
    navigation_args_vtbl.get_IsUserInitiated = navigation_args_get_IsUserInitiated;
    navigation_args_vtbl.get_IsRedirected = navigation_args_get_IsRedirected;
    navigation_args_vtbl.get_Cancel = navigation_args_get_Cancel;
    navigation_args_vtbl.put_Cancel = navigation_args_put_Cancel;
    navigation_args_vtbl.get_NavigationId = navigation_args_get_NavigationId;

    fill_stubs(&new_window_args_vtbl, sizeof new_window_args_vtbl);
    SET_IUNKNOWN(new_window_args_vtbl, new_window_args);
    new_window_args_vtbl.get_Uri = new_window_args_get_Uri;
    new_window_args_vtbl.put_NewWindow = new_window_args_put_NewWindow;
    new_window_args_vtbl.get_NewWindow = new_window_args_get_NewWindow;
    new_window_args_vtbl.put_Handled = new_window_args_put_Handled;
    new_window_args_vtbl.get_Handled = new_window_args_get_Handled;
    new_window_args_vtbl.get_IsUserInitiated = new_window_args_get_IsUserInitiated;

    fill_stubs(&content_loading_args_vtbl, sizeof content_loading_args_vtbl);
    SET_IUNKNOWN(content_loading_args_vtbl, content_loading_args);
    content_loading_args_vtbl.get_IsErrorPage = content_loading_args_get_IsErrorPage;
    content_loading_args_vtbl.get_NavigationId = content_loading_args_get_NavigationId;

    fill_stubs(&process_failed_args_vtbl, sizeof process_failed_args_vtbl);
    SET_IUNKNOWN(process_failed_args_vtbl, process_failed_args);
    process_failed_args_vtbl.get_ProcessFailedKind = process_failed_args_get_ProcessFailedKind;
    process_failed_args_vtbl.get_Reason = process_failed_args_get_Reason;
    process_failed_args_vtbl.get_ExitCode = process_failed_args_get_ExitCode;

    fill_stubs(&browser_exited_args_vtbl, sizeof browser_exited_args_vtbl);
    SET_IUNKNOWN(browser_exited_args_vtbl, browser_exited_args);
    browser_exited_args_vtbl.get_BrowserProcessExitKind = browser_exited_args_get_BrowserProcessExitKind;
    browser_exited_args_vtbl.get_BrowserProcessId = browser_exited_args_get_BrowserProcessId;
}
