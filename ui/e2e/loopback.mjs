// Keeps the browser of the end-to-end tests on this machine. Chromium's own
// services look up Google's hosts even with background networking off: the
// account check of sign-in (accounts.google.com), an on-demand component
// install that --disable-component-update does not cover
// (update.googleapis.com), the autofill server for a page's forms
// (content-autofill.googleapis.com), and DNS-over-HTTPS probes where the
// machine's resolver is a public one. Where a network drops such lookups, each
// one waits. The resolver rules fail every name but the loopback ones inside
// the browser at once, without a lookup; the browser's net log shows which
// names its resolver was asked for.
import { readFile } from "node:fs/promises";

/** The names the tests may reach: their pages' server, on 127.0.0.1. */
export const LOOPBACK_NAMES = ["127.0.0.1", "localhost"];

// What the rules turn every other name into; the browser's resolver fails it
// as not found without asking anyone.
const NOT_FOUND = "~NOTFOUND";

/** Chromium switches: the resolver rules, and a net log written to `netLogPath` when the browser closes. */
export function loopbackOnlyArgs(netLogPath) {
  const rules = [`MAP * ${NOT_FOUND}`, ...LOOPBACK_NAMES.map((name) => `EXCLUDE ${name}`)];
  return [`--host-resolver-rules=${rules.join(", ")}`, `--log-net-log=${netLogPath}`];
}

// A request's host in the net log: "https://example.com" or
// "http://127.0.0.1:4000", in older logs "example.com:443".
function hostName(host) {
  return (host.includes("://") ? new URL(host).hostname : host.replace(/:\d+$/, "")).toLowerCase();
}

/**
 * Reads the net log of a closed browser: the names its resolver was asked for
 * (`asked`) and those of them beyond loopback (`outside`).
 */
export async function resolverNames(netLogPath) {
  const log = JSON.parse(await readFile(netLogPath, "utf8"));
  const request = log.constants.logEventTypes.HOST_RESOLVER_MANAGER_REQUEST;
  const asked = new Set();
  for (const event of log.events) {
    const host = event.type === request ? event.params?.host : undefined;
    if (typeof host === "string") asked.add(hostName(host));
  }
  const allowed = new Set([...LOOPBACK_NAMES, NOT_FOUND.toLowerCase()]);
  return { asked, outside: [...asked].filter((name) => !allowed.has(name)).sort() };
}
