// A scripted stand-in for the desktop shell's transport, for unit tests.
import type { ShellEvent, ShellTransport } from "../lib/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeIpc extends ShellTransport {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit(event: string, payload: unknown): void;
  listeners: Map<number, { event: string; handler: (e: ShellEvent) => void }>;
  callsOf(cmd: string): Record<string, unknown>[];
}

/** Handlers return a value (the reply), throw (the rejection value) or return a promise. */
export function installFakeIpc(handlers: Record<string, Handler> = {}): FakeIpc {
  let nextId = 1;
  const fake: FakeIpc = {
    calls: [],
    handlers,
    listeners: new Map(),
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args: args as Record<string, unknown> });
      const handler = fake.handlers[cmd];
      if (!handler) throw `command ${cmd} not found`;
      return handler(args as Record<string, unknown>);
    },
    async listen(event, handler) {
      const id = nextId++;
      fake.listeners.set(id, { event, handler });
      await fake.invoke("event.listen", { event });
      return id;
    },
    async unlisten(event, id) {
      fake.listeners.delete(id);
      await fake.invoke("event.unlisten", { event, id });
    },
    emit(event, payload) {
      for (const l of [...fake.listeners.values()]) if (l.event === event) l.handler({ payload });
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  fake.handlers["event.listen"] ??= () => null;
  fake.handlers["event.unlisten"] ??= () => null;
  window.__QSP_IPC__ = fake;
  return fake;
}

export function removeFakeIpc(): void {
  delete window.__QSP_IPC__;
}

/** A promise with its settle functions, to hold a reply until the test lets it go. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
