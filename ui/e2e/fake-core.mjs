// A scripted stand-in for the core and the desktop shell, injected into the
// page before its scripts run. It answers the twelve commands from a scenario,
// records every call, can hold a command until the test releases it, can
// reject the next call of a command, and pushes "plugin-progress" events.
// The function is serialised into the page, so it must not use anything from
// this module's scope.

export function installFakeCore(scenario) {
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const DEFAULT_CATALOG_URL = "https://downloads.quelmsadrin.com/catalog/index.json";

  const state = {
    settings: {
      catalogUrl: null,
      channel: "stable",
      theme: "system",
      developerMode: false,
      ...(scenario.settings || {}),
    },
    plugins: clone(scenario.plugins || []),
    versions: clone(scenario.versions || {}),
    activity: clone(scenario.activity || []),
    offline: Boolean(scenario.offline),
    cachedAt: scenario.cachedAt ?? null,
    appUpdate: clone(scenario.appUpdate || { status: "upToDate" }),
    installResult: clone(scenario.installResult || { installed: false, message: "This version is already current." }),
  };
  const calls = [];
  const held = {};
  for (const cmd of scenario.held || []) held[cmd] = { waiting: [] };
  const failures = {};
  for (const [cmd, list] of Object.entries(scenario.failures || {})) failures[cmd] = [...list];
  const listeners = new Map();
  let nextListener = 1;

  const commandError = (code, summary, details, extra = {}) =>
    JSON.stringify({ code, summary, details, ...extra });

  function rejectionValue(spec) {
    if (spec.json) return JSON.stringify(spec.json);
    if (typeof spec.text === "string") return spec.text;
    return new Error(spec.message || "transport failure");
  }

  function effectiveCatalogUrl() {
    const s = state.settings;
    return s.developerMode && s.catalogUrl ? s.catalogUrl : DEFAULT_CATALOG_URL;
  }

  function findPlugin(pluginId) {
    const plugin = state.plugins.find((p) => p.pluginId === pluginId);
    if (!plugin) throw commandError("unknown", "Something went wrong.", `\`${pluginId}\` is not in the catalog`);
    return plugin;
  }

  function record(pluginId, action, outcome, summary, details, version) {
    state.activity.unshift({
      at: new Date().toISOString().replace(/\.\d+Z$/, "+00:00"),
      pluginId,
      action,
      outcome,
      version,
      summary,
      details,
    });
  }

  const handlers = {
    dashboard_state() {
      const url = effectiveCatalogUrl();
      if (url.includes("broken")) {
        throw commandError(
          "catalog_unavailable",
          "The plugin catalog could not be loaded.",
          `Failed to load the catalog index from ${url}: dns error: failed to lookup address information`,
          { catalogUrl: url, channel: state.settings.channel },
        );
      }
      return {
        manager: { appVersion: "0.5.0", platform: "windows", arch: "x86_64", catalogUrl: url },
        catalogSource: url,
        channel: state.settings.channel,
        plugins: clone(state.plugins),
        catalogOffline: state.offline,
        catalogCachedAt: state.offline ? state.cachedAt : null,
      };
    },
    plugin_versions({ pluginId }) {
      if (state.offline) {
        throw commandError(
          "catalog_offline",
          "This version list is paused until the catalog loads.",
          "This version list is paused until the catalog loads",
        );
      }
      const plugin = findPlugin(pluginId);
      const list = state.versions[pluginId] || [
        { version: plugin.availableVersion, releaseDate: null, releaseNotes: [], isCurrent: true },
      ];
      const installed = plugin.installedVersion;
      const order = (a, b) => {
        const pa = a.split(".").map(Number);
        const pb = b.split(".").map(Number);
        for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
        return 0;
      };
      return list.map((v) => ({
        ...v,
        relation:
          installed === null
            ? "notInstalled"
            : order(v.version, installed) > 0
              ? "newer"
              : order(v.version, installed) === 0
                ? "installed"
                : "older",
      }));
    },
    apply_plugin_action({ pluginId, action, version }) {
      const plugin = findPlugin(pluginId);
      const target = version ?? plugin.availableVersion;
      let message;
      if (["install", "update", "reinstall", "downgrade"].includes(action)) {
        Object.assign(plugin, { installed: true, managed: true, installedVersion: target });
        plugin.state = target === plugin.availableVersion ? "upToDate" : target < plugin.availableVersion ? "updateAvailable" : "catalogBehind";
        message = `${plugin.displayName} ${target} installed.`;
      } else if (action === "adopt") {
        Object.assign(plugin, { managed: true, state: "upToDate" });
        message = `${plugin.displayName} is now managed by this app.`;
      } else if (action === "uninstall") {
        Object.assign(plugin, { installed: false, managed: false, installedVersion: null, state: "notInstalled" });
        message = `${plugin.displayName} removed.`;
      } else {
        throw commandError("unknown", "Something went wrong.", `Unknown action \`${action}\``);
      }
      record(pluginId, action, "succeeded", message, null, target);
      return { pluginId, action, version: target, message };
    },
    activity_log() {
      return clone(state.activity);
    },
    app_update_status() {
      return clone(state.appUpdate);
    },
    install_app_update() {
      return clone(state.installResult);
    },
    open_release_notes() {
      return null;
    },
    set_catalog_url({ url }) {
      state.settings.catalogUrl = url === null || url.trim() === "" ? null : url;
      return null;
    },
    set_channel({ channel }) {
      state.settings.channel = channel;
      return null;
    },
    preferences() {
      return {
        theme: state.settings.theme,
        developerMode: state.settings.developerMode,
        developerModeLocked: false,
      };
    },
    set_theme({ theme }) {
      state.settings.theme = theme;
      return null;
    },
    set_developer_mode({ enabled }) {
      state.settings.developerMode = enabled;
      return null;
    },
    "event.listen"() {
      return null;
    },
    "event.unlisten"() {
      return null;
    },
    "opener.open_url"({ url }) {
      if (!/^(mailto:|tel:|https?:\/\/)/.test(url)) throw `Not allowed to open url ${url}`;
      return null;
    },
  };

  async function invoke(cmd, args) {
    calls.push({ cmd, args: clone(args) });
    if (held[cmd]) {
      await new Promise((resolve) => held[cmd].waiting.push(resolve));
    }
    const delay = scenario.delays && scenario.delays[cmd];
    if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
    if (failures[cmd] && failures[cmd].length > 0) {
      const spec = failures[cmd].shift();
      if (cmd === "apply_plugin_action" && spec.json) {
        record(args.pluginId, args.action, "failed", spec.json.summary, spec.json.details, null);
      }
      throw rejectionValue(spec);
    }
    const handler = handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  }

  window.__QSP_IPC__ = {
    invoke,
    async listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      await invoke("event.listen", { event });
      return id;
    },
    async unlisten(event, id) {
      listeners.delete(id);
      await invoke("event.unlisten", { event, id });
    },
  };

  window.__fake = {
    state,
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    hold(cmd) {
      held[cmd] = { waiting: [] };
    },
    release(cmd) {
      const entry = held[cmd];
      delete held[cmd];
      if (entry) for (const resolve of entry.waiting) resolve();
    },
    failNext(cmd, spec) {
      (failures[cmd] ||= []).push(spec);
    },
    emit(payload) {
      for (const { event, handler } of [...listeners.values()]) {
        if (event === "plugin-progress") handler({ payload: clone(payload) });
      }
    },
  };
}
