// End-to-end roads through the built page in a real Chromium, against a
// scripted fake core.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";
import { installFakeCore } from "./fake-core.mjs";
import { loopbackOnlyArgs, resolverNames } from "./loopback.mjs";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const dist = path.join(ui, "dist");
const screens = path.join(ui, "test-results", "screens");
const CHROMIUM = process.env.QSP_CHROMIUM || "/usr/bin/chromium";
const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const ICON =
  "data:image/svg+xml;base64," +
  Buffer.from(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 40"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#f97316"/><stop offset="1" stop-color="#db2777"/></linearGradient></defs><rect width="40" height="40" fill="url(#g)"/><circle cx="20" cy="20" r="9" fill="#fff" opacity=".85"/></svg>',
  ).toString("base64");

function plugins() {
  return [
    {
      pluginId: "com.quelmsadrin.glow",
      displayName: "Glow",
      summary: "Soft bloom for highlights, with a threshold that follows the scene.",
      iconUrl: ICON,
      availableVersion: "2.1.0",
      installedVersion: null,
      releaseNotesUrl: "https://quelmsadrin.com/glow/notes",
      releaseNotes: ["Faster render on large frames", "New warm preset"],
      installed: false,
      managed: false,
      state: "notInstalled",
    },
    {
      pluginId: "com.quelmsadrin.grain",
      displayName: "Film Grain",
      summary: "Scanned grain plates from 8 mm to 65 mm.",
      iconUrl: null,
      availableVersion: "1.4.0",
      installedVersion: "1.2.0",
      releaseNotesUrl: "https://quelmsadrin.com/grain/notes",
      releaseNotes: [],
      installed: true,
      managed: true,
      state: "updateAvailable",
    },
    {
      pluginId: "com.quelmsadrin.denoise",
      displayName: "Denoise",
      summary: null,
      iconUrl: null,
      availableVersion: "3.0.0",
      installedVersion: "3.0.0",
      releaseNotesUrl: null,
      releaseNotes: [],
      installed: true,
      managed: true,
      state: "upToDate",
    },
    {
      pluginId: "com.quelmsadrin.lens",
      displayName: "lens flare",
      summary: "Anamorphic streaks and ghosts.",
      iconUrl: "https://127.0.0.1:1/missing.png",
      availableVersion: "0.9.0",
      installedVersion: "0.9.0",
      releaseNotesUrl: null,
      releaseNotes: [],
      installed: true,
      managed: false,
      state: "unmanaged",
    },
  ];
}

const VERSIONS = {
  "com.quelmsadrin.grain": [
    { version: "1.4.0", releaseDate: "2026-02-10", releaseNotes: ["Super 16 plates"], isCurrent: true },
    { version: "1.2.0", releaseDate: "2025-11-01", releaseNotes: [], isCurrent: false },
    { version: "1.1.0", releaseDate: "2025-06-20", releaseNotes: ["First public release"], isCurrent: false },
  ],
};

const ACTIVITY = [
  {
    at: "2026-03-02T09:41:00+00:00",
    pluginId: "com.quelmsadrin.grain",
    action: "uninstall",
    outcome: "failed",
    version: null,
    summary: "Close DaVinci Resolve before changing Film Grain.",
    details:
      "The plugin could not be removed: Close the running host application first: Resolve.exe is running (pid 4242)",
  },
  {
    at: "2026-03-01T17:05:00+00:00",
    pluginId: "com.quelmsadrin.denoise",
    action: "install",
    outcome: "succeeded",
    version: "3.0.0",
    summary: "Denoise 3.0.0 installed.",
    details: null,
  },
  {
    at: "2026-02-27T08:30:00+00:00",
    pluginId: "com.quelmsadrin.lens",
    action: "adopt",
    outcome: "succeeded",
    version: "0.9.0",
    summary: "lens flare is now managed by this app.",
    details: null,
  },
];

function scenario(overrides = {}) {
  return { plugins: plugins(), versions: VERSIONS, activity: ACTIVITY, ...overrides };
}

let context;
let profile;
let pagesOpened = 0;

// One browser for the whole run, with a fresh profile; every test gets its own
// page served from its own port, so that its local storage starts empty. The
// browser looks up no name beyond loopback (loopback.mjs); its net log, kept
// in the profile, shows that once it has closed.
before(async () => {
  await mkdir(screens, { recursive: true });
  profile = await mkdtemp(path.join(tmpdir(), "qsp-e2e-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...ARGS, ...loopbackOnlyArgs(path.join(profile, "net-log.json"))],
    viewport: { width: 900, height: 760 },
    locale: "en-US",
    timezoneId: "UTC",
  });
});

after(async () => {
  try {
    if (context) {
      await context.close();
      const { asked, outside } = await resolverNames(path.join(profile, "net-log.json"));
      // A page's own address is always asked for: without it the log was not read right.
      if (pagesOpened > 0) {
        assert.ok(asked.has("127.0.0.1"), `the browser's net log names no lookup of 127.0.0.1, only: ${[...asked]}`);
      }
      assert.deepEqual(outside, [], "the browser looked up names beyond loopback");
    }
  } finally {
    if (profile) await rm(profile, { recursive: true, force: true });
  }
});

/** A new page on its own origin with the fake core in place. */
async function openPage(t, sc = scenario(), { colorScheme = "light" } = {}) {
  const server = await startServer(dist);
  const page = await context.newPage();
  pagesOpened++;
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  t.after(async () => {
    await page.close();
    await server.close();
    assert.deepEqual(errors, [], "the page threw");
  });
  page.setDefaultTimeout(10000);
  await page.emulateMedia({ colorScheme });
  await page.addInitScript(installFakeCore, sc);
  await page.goto(server.url);
  return page;
}

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const callsOf = (page, cmd) => fake(page, (c) => window.__fake.callsOf(c), cmd);
const tab = (page, name) => page.getByRole("navigation", { name: "Pages" }).getByRole("button", { name });
const row = (page, name) => page.getByRole("listitem").filter({ has: page.getByRole("heading", { name }) });
const errorBox = (page) => page.getByRole("alert");
const advanced = (page) => page.locator("summary").getByText("Advanced", { exact: true });

async function expectText(locator, text) {
  await locator.getByText(text, { exact: true }).first().waitFor();
}

describe("start-up", () => {
  test("loads the dashboard, preferences, activity and update status and subscribes", async (t) => {
    const page = await openPage(t, scenario({ held: ["dashboard_state"] }));
    // Before the first reply: an empty page, "Refreshing…" and no footer.
    await page.getByRole("button", { name: "Refreshing…" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Refreshing…" }).isDisabled(), true);
    assert.equal(await page.getByRole("contentinfo").count(), 0);
    assert.equal(await page.getByRole("heading").count(), 0);
    await fake(page, () => window.__fake.release("dashboard_state"));
    await page.getByRole("heading", { name: "Glow" }).waitFor();
    const calls = await fake(page, () => window.__fake.calls.map((c) => c.cmd));
    assert.deepEqual(calls.slice(0, 5), [
      "dashboard_state",
      "preferences",
      "activity_log",
      "app_update_status",
      "event.listen",
    ]);
    assert.deepEqual(await callsOf(page, "event.listen"), [{ event: "plugin-progress" }]);
    assert.deepEqual(await callsOf(page, "dashboard_state"), [{}]);
    await expectText(page.getByRole("contentinfo"), "Version 0.5.0 · windows x86_64");
    assert.equal(await tab(page, "Plugins").getAttribute("aria-current"), "page");
    assert.equal(await page.title(), "Quelm Sadrin Plugins");
    // Rows in catalog order, with the buttons their states call for.
    const names = await page.getByRole("heading", { level: 2 }).allTextContents();
    assert.deepEqual(names, ["Glow", "Film Grain", "Denoise", "lens flare"]);
    await row(page, "Film Grain").getByRole("button", { name: "Remove" }).waitFor();
    await row(page, "Film Grain").getByRole("button", { name: "Update" }).waitFor();
    await expectText(row(page, "Film Grain"), "1.2.0 → 1.4.0");
    await row(page, "lens flare").getByRole("button", { name: "Adopt" }).waitFor();
    // The icon that cannot load falls back to its letter.
    await expectText(row(page, "lens flare"), "L");
  });
});

describe("catalog failure", () => {
  test("a first failure shows Settings with Try again; a good retry shows the plugins", async (t) => {
    const failure = {
      json: {
        code: "network_unavailable",
        summary: "The catalog could not be reached. Check your connection.",
        details: "Failed to load the catalog index from https://downloads.quelmsadrin.com/catalog/index.json: dns error",
        catalogUrl: "https://downloads.quelmsadrin.com/catalog/index.json",
        channel: "stable",
      },
    };
    const page = await openPage(t, scenario({ failures: { dashboard_state: [failure] } }));
    await expectText(errorBox(page), "The catalog could not be reached. Check your connection.");
    // The error box stands on the header's border.
    const header = await page.locator("header").boundingBox();
    assert.equal((await errorBox(page).boundingBox()).y, header.y + header.height);
    assert.equal(await tab(page, "Plugins").isDisabled(), true);
    assert.equal(await tab(page, "Settings").getAttribute("aria-current"), "page");
    await page.getByRole("region", { name: "Support" }).waitFor();
    await errorBox(page).getByText("Details").click();
    await expectText(errorBox(page), failure.json.details);
    await page.screenshot({ path: path.join(screens, "catalog-failed-light.png") });

    await fake(page, () => window.__fake.hold("dashboard_state"));
    await errorBox(page).getByRole("button", { name: "Try again" }).click();
    await page.getByRole("button", { name: "Refreshing…" }).waitFor();
    assert.equal(await errorBox(page).getByRole("button", { name: "Try again" }).count(), 0);
    await fake(page, () => window.__fake.release("dashboard_state"));
    await page.getByRole("heading", { name: "Glow" }).waitFor();
    assert.equal(await errorBox(page).count(), 0);
    assert.equal(await tab(page, "Plugins").getAttribute("aria-current"), "page");
  });
});

describe("plugin actions", () => {
  test("an install shows its phases and download progress, then the message", async (t) => {
    const page = await openPage(t);
    const glow = row(page, "Glow");
    await fake(page, () => window.__fake.hold("apply_plugin_action"));
    await glow.getByRole("button", { name: "Install" }).click();
    await glow.getByRole("button", { name: "Preparing…" }).waitFor();
    assert.deepEqual(await callsOf(page, "apply_plugin_action"), [
      { pluginId: "com.quelmsadrin.glow", action: "install", version: null },
    ]);

    const emit = (payload) => fake(page, (p) => window.__fake.emit(p), payload);
    await emit({ pluginId: "com.quelmsadrin.glow", phase: "downloading", bytesReceived: 0, bytesTotal: null });
    const bar = glow.getByRole("progressbar", { name: "Download progress" });
    await bar.waitFor();
    assert.equal(await bar.getAttribute("aria-valuenow"), null);
    await expectText(glow, "0 B");
    assert.equal(await bar.locator(".install-progress-indeterminate").count(), 1);

    await emit({ pluginId: "com.quelmsadrin.glow", phase: "downloading", bytesReceived: 3 * 1048576, bytesTotal: 12 * 1048576 });
    await expectText(glow, "3.0 MB of 12 MB");
    assert.equal(await bar.getAttribute("aria-valuenow"), "25");
    await glow.getByRole("button", { name: "Downloading…" }).waitFor();
    // Another plugin's events change nothing here.
    await emit({ pluginId: "com.quelmsadrin.grain", phase: "installing", bytesReceived: null, bytesTotal: null });
    await glow.getByRole("button", { name: "Downloading…" }).waitFor();
    await page.screenshot({ path: path.join(screens, "download-light.png") });

    for (const [phase, label] of [
      ["verifying", "Verifying…"],
      ["extracting", "Extracting…"],
      ["waitingForAdmin", "Waiting for approval…"],
      ["installing", "Installing…"],
    ]) {
      await emit({ pluginId: "com.quelmsadrin.glow", phase, bytesReceived: null, bytesTotal: null });
      await glow.getByRole("button", { name: label }).waitFor();
      assert.equal(await glow.getByRole("progressbar").count(), 0);
    }
    await fake(page, () => window.__fake.release("apply_plugin_action"));
    await expectText(page, "Glow 2.1.0 installed.");
    await glow.getByRole("button", { name: "Reinstall" }).waitFor();
    assert.equal(
      await glow.getByRole("button", { name: "Reinstall" }).getAttribute("title"),
      "Replace the copy on disk with this version again",
    );
    await tab(page, "Activity").click();
    await expectText(page.getByRole("main"), "Glow 2.1.0 installed.");
  });

  test("a failed action shows the error box with its details", async (t) => {
    const page = await openPage(t);
    const grain = row(page, "Film Grain");
    const details =
      "The plugin could not be removed: Close the running host application first: Resolve.exe is running";
    await fake(page, (d) =>
      window.__fake.failNext("apply_plugin_action", {
        json: { code: "host_running", summary: "Close DaVinci Resolve before changing Film Grain.", details: d },
      }), details);
    await grain.getByRole("button", { name: "Remove" }).click();
    await expectText(errorBox(page), "Close DaVinci Resolve before changing Film Grain.");
    await errorBox(page).getByText("Details").click();
    await expectText(errorBox(page), details);
    assert.equal(await errorBox(page).getByRole("button", { name: "Try again" }).count(), 0);
    await grain.getByRole("button", { name: "Remove" }).waitFor();
    assert.equal(await grain.getByRole("button", { name: "Remove" }).isEnabled(), true);
    // The plugin list stays; no reload followed.
    assert.equal((await callsOf(page, "dashboard_state")).length, 1);

    await fake(page, () => window.__fake.failNext("apply_plugin_action", { text: "invalid args `action` for command `apply_plugin_action`" }));
    await grain.getByRole("button", { name: "Update" }).click();
    await expectText(errorBox(page), "invalid args `action` for command `apply_plugin_action`");
    assert.equal(await errorBox(page).getByText("Details").count(), 0);

    await fake(page, () => window.__fake.failNext("apply_plugin_action", { nonText: true, message: "bridge went away" }));
    await grain.getByRole("button", { name: "Update" }).click();
    await expectText(errorBox(page), "Something went wrong.");
    await errorBox(page).getByText("Details").click();
    await expectText(errorBox(page), "Error: bridge went away");

    await tab(page, "Activity").click();
    await expectText(page.getByRole("main"), "Close DaVinci Resolve before changing Film Grain.");
  });

  test("offline, install and update pause while remove and adopt still work", async (t) => {
    const page = await openPage(t, scenario({ offline: true, cachedAt: "2026-03-01T12:30:00+00:00" }));
    await expectText(
      page,
      "Couldn't load the catalog. Showing the copy saved Mar 1, 2026, 12:30 PM. Install and update are paused until it loads again. Remove still works.",
    );
    await page.screenshot({ path: path.join(screens, "offline-light.png") });
    const install = row(page, "Glow").getByRole("button", { name: "Install" });
    assert.equal(await install.isDisabled(), true);
    assert.equal(await install.getAttribute("title"), "Paused until the catalog loads");
    assert.equal(await row(page, "Film Grain").getByRole("button", { name: "Update" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Versions" }).count(), 0);
    await row(page, "Glow").getByRole("button", { name: "Release notes" }).click();
    assert.deepEqual(await callsOf(page, "open_release_notes"), [{ pluginId: "com.quelmsadrin.glow" }]);
    assert.equal(await row(page, "lens flare").getByRole("button", { name: "Adopt" }).isEnabled(), true);
    await row(page, "Film Grain").getByRole("button", { name: "Remove" }).click();
    await expectText(page, "Film Grain removed.");
    await row(page, "Film Grain").getByRole("button", { name: "Install" }).waitFor();
  });
});

describe("version list", () => {
  test("lists versions and downgrades after confirmation", async (t) => {
    const page = await openPage(t, scenario({ delays: { plugin_versions: 1500 } }));
    const grain = row(page, "Film Grain");
    await grain.getByRole("button", { name: "Versions" }).click();
    await grain.getByText("Loading versions…").waitFor();
    const list = grain.getByRole("list", { name: "Versions" });
    await list.waitFor();
    assert.deepEqual(await callsOf(page, "plugin_versions"), [{ pluginId: "com.quelmsadrin.grain" }]);
    const items = list.locator(":scope > li");
    assert.equal(await items.count(), 3);
    assert.match(await items.nth(0).innerText(), /^1\.4\.0 · Latest · Feb 10, 2026/);
    assert.match(await items.nth(1).innerText(), /^1\.2\.0 · Installed · Nov 1, 2025/);
    assert.equal(await items.nth(1).getByRole("button").count(), 0);
    await items.nth(0).getByRole("button", { name: "Install" }).waitFor();

    await items.nth(2).getByRole("button", { name: "Downgrade" }).click();
    await expectText(
      items.nth(2),
      "Replace 1.2.0 with 1.1.0? The plugin may behave differently, including settings and effects saved by the newer version.",
    );
    await page.screenshot({ path: path.join(screens, "versions-light.png") });
    await items.nth(2).getByRole("button", { name: "Cancel" }).click();
    await items.nth(2).getByRole("button", { name: "Downgrade" }).click();
    await items.nth(2).getByRole("button", { name: "Downgrade to 1.1.0" }).click();
    assert.equal(await grain.getByRole("list", { name: "Versions" }).count(), 0);
    await expectText(page, "Film Grain 1.1.0 installed.");
    assert.deepEqual(await callsOf(page, "apply_plugin_action"), [
      { pluginId: "com.quelmsadrin.grain", action: "downgrade", version: "1.1.0" },
    ]);
    await expectText(grain, "1.1.0 → 1.4.0");
  });
});

describe("settings", () => {
  test("theme, channel, the five-click gesture, the catalog address and turning developer mode off", async (t) => {
    const page = await openPage(t);
    await page.getByRole("heading", { name: "Glow" }).waitFor();
    await tab(page, "Settings").click();

    // Theme: applied at once and stored.
    const theme = page.getByRole("combobox", { name: "Appearance" });
    await theme.selectOption("dark");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.deepEqual(await callsOf(page, "set_theme"), [{ theme: "dark" }]);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, "rgb(24, 24, 27)");
    await theme.selectOption("system");
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-theme")), false);

    // Notices: this build serves none, so the page says so.
    await page.getByText("Open-source licenses").click();
    await expectText(page, "The license list is generated when the app is built, and this build does not have one.");

    // Channel: stored, then back to Plugins with the new channel.
    await advanced(page).click();
    await page.getByRole("combobox", { name: "Release channel" }).selectOption("beta");
    await tab(page, "Plugins").and(page.locator("[aria-current=page]")).waitFor();
    assert.deepEqual(await callsOf(page, "set_channel"), [{ channel: "beta" }]);

    // Five clicks on the version line within three seconds turn developer mode on.
    const versionLine = page.getByText("Version 0.5.0 · windows x86_64");
    for (let i = 0; i < 4; i++) await versionLine.click();
    assert.deepEqual(await callsOf(page, "set_developer_mode"), []);
    await versionLine.click();
    await expectText(page, "Developer mode is on. The catalog source is under Settings › Advanced.");
    assert.deepEqual(await callsOf(page, "set_developer_mode"), [{ enabled: true }]);

    // A catalog address that cannot load keeps Settings with Advanced open and the field focused.
    await tab(page, "Settings").click();
    await advanced(page).click();
    const field = page.getByRole("textbox", { name: "Catalog" });
    assert.equal(await field.inputValue(), "https://downloads.quelmsadrin.com/catalog/index.json");
    await field.fill("  https://broken.example.test/index.json  ");
    await page.getByRole("button", { name: "Save" }).click();
    await expectText(errorBox(page), "The plugin catalog could not be loaded.");
    assert.deepEqual(await callsOf(page, "set_catalog_url"), [{ url: "https://broken.example.test/index.json" }]);
    assert.equal(await tab(page, "Plugins").isDisabled(), true);
    assert.equal(await page.getByRole("textbox", { name: "Catalog" }).inputValue(), "https://broken.example.test/index.json");

    // Use default goes back to the built-in catalog and to the plugins.
    await page.getByRole("button", { name: "Use default" }).click();
    await page.getByRole("heading", { name: "Glow" }).waitFor();
    assert.deepEqual((await callsOf(page, "set_catalog_url")).at(-1), { url: null });

    // Developer mode off from Advanced.
    await tab(page, "Settings").click();
    await advanced(page).click();
    await page.getByRole("button", { name: "Turn off" }).click();
    await expectText(page, "Developer mode is off.");
    assert.deepEqual((await callsOf(page, "set_developer_mode")).at(-1), { enabled: false });
    assert.equal(await page.getByRole("textbox", { name: "Catalog" }).count(), 0);

    // Support address through the URL opener.
    await page.getByRole("button", { name: "support@quelmsadrin.com" }).click();
    await page.getByRole("button", { name: "Privacy Policy" }).click();
    assert.deepEqual(await callsOf(page, "opener.open_url"), [
      { url: "mailto:support@quelmsadrin.com" },
      { url: "https://quelmsadrin.com/privacy-policy" },
    ]);
  });

  test("with developer mode on and a catalog that fails, Advanced opens with the field focused", async (t) => {
    const page = await openPage(
      t,
      scenario({ settings: { developerMode: true, catalogUrl: "https://broken.example.test/index.json" } }),
    );
    await expectText(errorBox(page), "The plugin catalog could not be loaded.");
    assert.equal(await page.locator("details", { has: advanced(page) }).getAttribute("open"), "");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "catalog-source");
    assert.equal(
      await page.getByRole("textbox", { name: "Catalog" }).inputValue(),
      "https://broken.example.test/index.json",
    );
    await page.getByRole("button", { name: "Use default" }).click();
    await page.getByRole("heading", { name: "Glow" }).waitFor();
  });

  test("with the preferences arriving after the catalog failed, Advanced opens and the field takes the focus", async (t) => {
    const page = await openPage(
      t,
      scenario({
        held: ["preferences"],
        settings: { developerMode: true, catalogUrl: "https://broken.example.test/index.json" },
      }),
    );
    await expectText(errorBox(page), "The plugin catalog could not be loaded.");
    // Developer mode is not known yet: the catalog field is not there.
    assert.equal(await page.getByRole("textbox", { name: "Catalog" }).count(), 0);
    await fake(page, () => window.__fake.release("preferences"));
    const field = page.getByRole("textbox", { name: "Catalog" });
    await field.waitFor();
    assert.equal(await page.locator("details", { has: advanced(page) }).getAttribute("open"), "");
    await page.waitForFunction(() => document.activeElement?.id === "catalog-source", null, { timeout: 3000 });
    assert.equal(await field.inputValue(), "https://broken.example.test/index.json");
  });

  test("a failed support link tells where to write", async (t) => {
    const page = await openPage(t);
    await page.evaluate(() => {
      const ipc = window.__QSP_IPC__;
      const invoke = ipc.invoke;
      ipc.invoke = (cmd, args) =>
        cmd === "opener.open_url" ? Promise.reject("Not allowed to open url") : invoke(cmd, args);
    });
    await tab(page, "Settings").click();
    await page.getByRole("button", { name: "support@quelmsadrin.com" }).click();
    await expectText(page, "Could not open your email app. Write to support@quelmsadrin.com from wherever you read email.");
  });
});

describe("app update", () => {
  test("the banner, a failed update, and its dismissal across a reload", async (t) => {
    const page = await openPage(
      t,
      scenario({
        appUpdate: { status: "available", version: "0.6.0", notes: "Faster catalog loading" },
        installResult: { installed: false, message: "The update's signature could not be verified." },
      }),
    );
    const banner = page.getByRole("status");
    await expectText(banner, "Version 0.6.0 of this app is available.");
    await page.screenshot({ path: path.join(screens, "update-banner-light.png") });

    // While the update installs, plugin actions and both Update buttons are blocked.
    await fake(page, () => window.__fake.hold("install_app_update"));
    await banner.getByRole("button", { name: "Update" }).click();
    await banner.getByRole("button", { name: "Updating…" }).waitFor();
    assert.equal(await row(page, "Glow").getByRole("button", { name: "Install" }).isDisabled(), true);
    assert.equal(await page.getByRole("contentinfo").getByRole("button", { name: "Updating…" }).isDisabled(), true);
    await fake(page, () => window.__fake.release("install_app_update"));
    await expectText(page.getByRole("contentinfo"), "The update's signature could not be verified.");
    assert.equal(await banner.getByRole("button", { name: "Update" }).isEnabled(), true);
    assert.equal(await row(page, "Glow").getByRole("button", { name: "Install" }).isEnabled(), true);

    await banner.getByRole("button", { name: "Dismiss" }).click();
    assert.equal(await page.getByRole("status").count(), 0);
    await page.reload();
    await page.getByRole("heading", { name: "Glow" }).waitFor();
    await page.getByRole("contentinfo").getByText("App version 0.6.0 is available.").waitFor();
    assert.equal(await page.getByRole("status").count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("dismissedAppUpdate")), "0.6.0");
  });

  test("a newer version than the dismissed one shows the banner again", async (t) => {
    const page = await openPage(t, scenario({ appUpdate: { status: "available", version: "0.7.0", notes: null } }));
    await page.evaluate(() => localStorage.setItem("dismissedAppUpdate", "0.6.0"));
    await page.reload();
    await expectText(page.getByRole("status"), "Version 0.7.0 of this app is available.");
  });
});

describe("styling", () => {
  test("the system theme follows the computer; a stored choice wins over it", async (t) => {
    const page = await openPage(t, scenario(), { colorScheme: "dark" });
    await page.getByRole("heading", { name: "Glow" }).waitFor();
    const surface = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const scheme = () => page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
    assert.equal(await surface(), "rgb(24, 24, 27)");
    await page.emulateMedia({ colorScheme: "light" });
    assert.equal(await surface(), "rgb(255, 255, 255)");
    assert.equal(await scheme(), "light dark");

    await tab(page, "Settings").click();
    await page.emulateMedia({ colorScheme: "dark" });
    await page.getByRole("combobox", { name: "Appearance" }).selectOption("light");
    assert.equal(await surface(), "rgb(255, 255, 255)");
    assert.equal(await scheme(), "light");
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByRole("combobox", { name: "Appearance" }).selectOption("dark");
    assert.equal(await surface(), "rgb(24, 24, 27)");
    assert.equal(await scheme(), "dark");
  });

  test("the first banner sits right on the header's border, the next 16 px below it", async (t) => {
    const page = await openPage(
      t,
      scenario({ offline: true, appUpdate: { status: "available", version: "0.6.0", notes: null } }),
    );
    const update = page.getByRole("status");
    const offline = page.getByText(/^Couldn't load the catalog\./).locator("xpath=..");
    await update.waitFor();
    await offline.waitFor();
    const header = await page.locator("header").boundingBox();
    const first = await update.boundingBox();
    const second = await offline.boundingBox();
    assert.equal(first.y - (header.y + header.height), 0);
    assert.equal(second.y - (first.y + first.height), 16);
    await page.screenshot({ path: path.join(screens, "banners-light.png") });
  });

  test("a blocked primary button stays at 0.4 under the pointer", async (t) => {
    const page = await openPage(t, scenario({ offline: true }));
    const install = row(page, "Glow").getByRole("button", { name: "Install" });
    await install.hover({ force: true });
    assert.equal(await install.evaluate((b) => getComputedStyle(b).opacity), "0.4");
    const main = page.getByRole("main");
    assert.equal(await main.evaluate((m) => getComputedStyle(m).overflowY), "auto");
  });
});

describe("screenshots", () => {
  for (const theme of ["light", "dark"]) {
    test(`Plugins, Activity and Settings in ${theme}`, async (t) => {
      // The theme comes from the stored preference; the system scheme is set the other way round
      // to show that the stored choice wins.
      const page = await openPage(
        t,
        scenario({
          settings: { theme, developerMode: true },
          appUpdate: { status: "available", version: "0.6.0", notes: null },
        }),
        { colorScheme: theme === "dark" ? "light" : "dark" },
      );
      await page.getByRole("heading", { name: "Glow" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      await page.getByRole("button", { name: "Dismiss" }).click();
      await row(page, "Film Grain").getByRole("button", { name: "Versions" }).click();
      await row(page, "Film Grain").getByRole("list", { name: "Versions" }).waitFor();
      await fake(page, () => window.__fake.hold("apply_plugin_action"));
      await row(page, "Glow").getByRole("button", { name: "Install" }).click();
      await fake(page, () =>
        window.__fake.emit({ pluginId: "com.quelmsadrin.glow", phase: "downloading", bytesReceived: 5 * 1048576, bytesTotal: 12 * 1048576 }),
      );
      await row(page, "Glow").getByRole("progressbar").waitFor();
      await page.waitForTimeout(250);
      await page.screenshot({ path: path.join(screens, `plugins-${theme}.png`) });
      await page.screenshot({ path: path.join(screens, `plugins-${theme}-full.png`), fullPage: true });
      await fake(page, () => window.__fake.release("apply_plugin_action"));
      await expectText(page, "Glow 2.1.0 installed.");

      await tab(page, "Activity").click();
      await page.getByText("Denoise 3.0.0 installed.").waitFor();
      await page.getByRole("main").getByText("Details").first().click();
      await page.screenshot({ path: path.join(screens, `activity-${theme}.png`) });

      await tab(page, "Settings").click();
      await advanced(page).click();
      await page.getByRole("textbox", { name: "Catalog" }).waitFor();
      await page.screenshot({ path: path.join(screens, `settings-${theme}.png`) });
      await page.getByRole("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
      await page.screenshot({ path: path.join(screens, `settings-${theme}-bottom.png`) });
    });
  }
});
