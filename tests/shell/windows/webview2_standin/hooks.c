/* The program's calls out to the shell, watched: at the first export the
 * program's own import address table (its imports and delay-load imports)
 * is patched for ShellExecuteW, SHOpenFolderAndSelectItems,
 * SetCurrentProcessExplicitAppUserModelID and CoUninitialize, and
 * GetProcAddress answers the same stand-ins when the program looks one of
 * them up itself. The first two are noted and not carried out (they answer
 * success: 42 and S_OK); the third is noted and passed on. Each note carries
 * the calling thread's COM apartment. CoUninitialize on the window's thread
 * (the program's loop has ended) first runs the completions that the test
 * kept with "late", as COM's modal loop there dispatches the messages still
 * pending, and is passed on; it is not noted. Calls the program made before
 * it loaded the loader are not seen. */
#include "standin.h"

#include <shlobj.h>
#include <string.h>

typedef void (*any_function)(void);

struct hook {
    const char* name;
    const WCHAR* module; /* where the real function is */
    any_function replacement;
    any_function real;
};

static HINSTANCE WINAPI hook_ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                                           LPCWSTR directory, INT show);
static HRESULT WINAPI hook_SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE folder, UINT count, PCUITEMID_CHILD_ARRAY items,
                                                      DWORD flags);
static HRESULT WINAPI hook_SetCurrentProcessExplicitAppUserModelID(PCWSTR id);
static FARPROC WINAPI hook_GetProcAddress(HMODULE module, LPCSTR name);
static void WINAPI hook_CoUninitialize(void);

enum { HOOK_SHELL_EXECUTE, HOOK_OPEN_FOLDER, HOOK_SET_AUMID, HOOK_CO_UNINITIALIZE, HOOK_GET_PROC_ADDRESS, HOOK_COUNT };
static struct hook g_hooks[HOOK_COUNT] = {
    [HOOK_SHELL_EXECUTE] = {"ShellExecuteW", L"shell32.dll", (any_function)hook_ShellExecuteW, NULL},
    [HOOK_OPEN_FOLDER] = {"SHOpenFolderAndSelectItems", L"shell32.dll", (any_function)hook_SHOpenFolderAndSelectItems,
                          NULL},
    [HOOK_SET_AUMID] = {"SetCurrentProcessExplicitAppUserModelID", L"shell32.dll",
                        (any_function)hook_SetCurrentProcessExplicitAppUserModelID, NULL},
    [HOOK_CO_UNINITIALIZE] = {"CoUninitialize", L"ole32.dll", (any_function)hook_CoUninitialize, NULL},
    [HOOK_GET_PROC_ADDRESS] = {"GetProcAddress", NULL, (any_function)hook_GetProcAddress, NULL},
};

const char* apartment_name(void) {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
    switch (type) {
        case APTTYPE_STA: return "sta";
        case APTTYPE_MAINSTA: return "mainsta";
        case APTTYPE_MTA: return "mta";
        case APTTYPE_NA: return "na";
        default: return "?";
    }
}

static HINSTANCE WINAPI hook_ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                                           LPCWSTR directory, INT show) {
    struct call c;
    call_begin(&c, NULL, "ShellExecuteW");
    record_text(&c.rec, apartment_name());
    record_hwnd(&c.rec, hwnd);
    record_wtext(&c.rec, operation);
    record_wtext(&c.rec, file);
    record_wtext(&c.rec, parameters);
    record_wtext(&c.rec, directory);
    record_int(&c.rec, show);
    /* Above 32 is success. */
    return (HINSTANCE)(INT_PTR)call_end(&c, 42);
}

/* The path of an item list; "<no path>" for one that has none. */
static void record_item_path(struct record* r, PCIDLIST_ABSOLUTE item) {
    WCHAR path[MAX_PATH * 4];
    if (item != NULL && SHGetPathFromIDListEx(item, path, MAX_PATH * 4, GPFIDL_DEFAULT)) {
        record_wtext(r, path);
    } else {
        record_text(r, item != NULL ? "<no path>" : "<null>");
    }
}

static HRESULT WINAPI hook_SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE folder, UINT count, PCUITEMID_CHILD_ARRAY items,
                                                      DWORD flags) {
    struct call c;
    call_begin(&c, NULL, "SHOpenFolderAndSelectItems");
    record_text(&c.rec, apartment_name());
    record_item_path(&c.rec, folder);
    record_int(&c.rec, (long long)flags);
    record_int(&c.rec, count);
    for (UINT i = 0; i < count && items != NULL; ++i) {
        PIDLIST_ABSOLUTE full = ILCombine(folder, items[i]);
        record_item_path(&c.rec, full);
        if (full != NULL) ILFree(full);
    }
    return call_end(&c, S_OK);
}

typedef HRESULT(WINAPI* set_aumid_function)(PCWSTR id);

static HRESULT WINAPI hook_SetCurrentProcessExplicitAppUserModelID(PCWSTR id) {
    struct call c;
    call_begin(&c, NULL, "SetCurrentProcessExplicitAppUserModelID");
    record_text(&c.rec, apartment_name());
    record_wtext(&c.rec, id);
    if (c.stop) return call_end(&c, c.hr);
    set_aumid_function real = (set_aumid_function)g_hooks[HOOK_SET_AUMID].real;
    return call_end(&c, real != NULL ? real(id) : E_NOTIMPL);
}

typedef void(WINAPI* co_uninitialize_function)(void);

static void WINAPI hook_CoUninitialize(void) {
    if (on_window_thread()) run_late();
    co_uninitialize_function real = (co_uninitialize_function)g_hooks[HOOK_CO_UNINITIALIZE].real;
    if (real != NULL) real();
}

typedef FARPROC(WINAPI* get_proc_address_function)(HMODULE module, LPCSTR name);

static FARPROC WINAPI hook_GetProcAddress(HMODULE module, LPCSTR name) {
    get_proc_address_function real = (get_proc_address_function)g_hooks[HOOK_GET_PROC_ADDRESS].real;
    FARPROC found = real(module, name);
    if (found == NULL || IS_INTRESOURCE(name)) return found;
    for (int i = 0; i < HOOK_COUNT; ++i) {
        if (i != HOOK_GET_PROC_ADDRESS && (any_function)found == g_hooks[i].real) {
            return (FARPROC)g_hooks[i].replacement;
        }
    }
    return found;
}

static void patch_slot(ULONGLONG* slot, any_function replacement) {
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return;
    ULONG_PTR address = 0;
    memcpy(&address, &replacement, sizeof address);
    *slot = address;
    VirtualProtect(slot, sizeof *slot, old, &old);
}

/* One import table: its names beside the slots the loader filled. */
static void patch_table(BYTE* base, const IMAGE_THUNK_DATA* names, IMAGE_THUNK_DATA* slots) {
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const IMAGE_IMPORT_BY_NAME* by_name = (const IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
        for (int i = 0; i < HOOK_COUNT; ++i) {
            if (strcmp((const char*)by_name->Name, g_hooks[i].name) == 0) {
                patch_slot(&slots->u1.Function, g_hooks[i].replacement);
            }
        }
    }
}

void hook_shell_calls(void) {
    for (int i = 0; i < HOOK_COUNT; ++i) {
        g_hooks[i].real = i == HOOK_GET_PROC_ADDRESS
                              ? (any_function)GetProcAddress
                              : (any_function)GetProcAddress(LoadLibraryW(g_hooks[i].module), g_hooks[i].name);
    }

    BYTE* base = (BYTE*)GetModuleHandleW(NULL);
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY* imports = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports->VirtualAddress != 0) {
        for (const IMAGE_IMPORT_DESCRIPTOR* d = (const IMAGE_IMPORT_DESCRIPTOR*)(base + imports->VirtualAddress);
             d->Name != 0; ++d) {
            DWORD names = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
            patch_table(base, (const IMAGE_THUNK_DATA*)(base + names), (IMAGE_THUNK_DATA*)(base + d->FirstThunk));
        }
    }
    const IMAGE_DATA_DIRECTORY* delayed = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
    if (delayed->VirtualAddress != 0) {
        for (const IMAGE_DELAYLOAD_DESCRIPTOR* d = (const IMAGE_DELAYLOAD_DESCRIPTOR*)(base + delayed->VirtualAddress);
             d->DllNameRVA != 0; ++d) {
            patch_table(base, (const IMAGE_THUNK_DATA*)(base + d->ImportNameTableRVA),
                        (IMAGE_THUNK_DATA*)(base + d->ImportAddressTableRVA));
        }
    }
}
