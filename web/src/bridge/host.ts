import { FrameworkCommand, LogLevel, type CommandName, type HostEventName } from './contract';
import { toHostJson } from './json';

/** Where an event came from: the window and call it answers, or null for a change of other origin. */
export type EventOrigin = { window: string; id: number } | null;
export type EventHandler = (payload: unknown, origin: EventOrigin) => void;

/** The message handler the host installs in the web view. */
export interface HostMessageHandler {
  postMessage(text: string): void;
}

/** What the page defines for the host to call. */
export interface PageEndpoint {
  resolve(id: number, ok: boolean, payload: unknown): void;
  emit(name: string, payload: unknown, origin: EventOrigin): void;
}

type BridgeWindow = Window & {
  webkit?: { messageHandlers?: { tessaly?: HostMessageHandler } };
  __tessaly?: PageEndpoint;
};

/** A command's failure as the host reported it; the message is the host's error text. */
export class HostError extends Error {
  override name = 'HostError';
}

/** A call in flight: its id (the host quotes it in the origin of the events the call causes). */
export interface HostCall<T> {
  id: number;
  done: Promise<T>;
}

/**
 * The page's only way to the host (page bridge protocol): commands go out as
 * `{"id", "cmd", "args"}` JSON texts through the web view's message handler, answers come back
 * through `__tessaly.resolve` and events through `__tessaly.emit`.
 */
export class HostBridge {
  /** Label of the window this page runs in; events whose origin names it and one of its calls are its own. */
  windowLabel = '';
  private nextId = 1;
  private readonly pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor(private readonly win: BridgeWindow) {}

  /** Defines `window.__tessaly`; must run before any other page code. */
  install(): this {
    const endpoint: PageEndpoint = {
      resolve: (id, ok, payload) => this.onResolve(id, ok, payload),
      emit: (name, payload, origin) => this.onEmit(name, payload, origin ?? null),
    };
    Object.defineProperty(this.win, '__tessaly', { value: endpoint, configurable: true, writable: false });
    return this;
  }

  /** Starts a command and returns its id with the promise of its answer. */
  call<T = unknown>(cmd: CommandName, args?: unknown): HostCall<T> {
    const id = this.nextId++;
    const done = new Promise<T>((resolve, reject) => {
      const handler = this.win.webkit?.messageHandlers?.tessaly;
      if (!handler) {
        reject(new HostError('The host bridge is not available in this window'));
        return;
      }
      let text: string;
      try {
        text = JSON.stringify({ id, cmd, args: args === undefined ? null : toHostJson(args) });
      } catch (e) {
        reject(new HostError(`Cannot send ${cmd}: ${errorText(e)}`));
        return;
      }
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        handler.postMessage(text);
      } catch (e) {
        this.pending.delete(id);
        reject(new HostError(`Cannot send ${cmd}: ${errorText(e)}`));
      }
    });
    return { id, done };
  }

  invoke<T = unknown>(cmd: CommandName, args?: unknown): Promise<T> {
    return this.call<T>(cmd, args).done;
  }

  /** Registers a handler for a host event; resolves with the function that removes it. */
  listen(event: HostEventName, handler: EventHandler): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    // A wrapper, so the same handler can be registered twice and removed once.
    const entry: EventHandler = (p, o) => handler(p, o);
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }

  /** Whether an event's origin is a call this page made. */
  isOwnOrigin(origin: EventOrigin, ids: ReadonlySet<number>): boolean {
    return origin !== null && origin.window === this.windowLabel && ids.has(origin.id);
  }

  /**
   * Starts a command whose answer nobody waits for (the page follows the host's events instead); a
   * failure goes to the program's log with the location of the code that started it.
   */
  fire(cmd: CommandName, args?: unknown): void {
    const location = callerLocation(kFireFrames);
    this.invoke(cmd, args).catch((e: unknown) => this.log(LogLevel.error, `Failed to call ${cmd}: ${errorText(e)}`, location));
  }

  log(level: number, message: string, location = callerLocation()): void {
    this.invoke(FrameworkCommand.log, { level, message, location }).catch((e: unknown) => {
      // The web view's console is the only place left for a record the host did not take.
      console.error(`Cannot log "${message}": ${errorText(e)}`);
    });
  }

  logInfo(message: string): void {
    this.log(LogLevel.info, message);
  }

  logError(message: string): void {
    this.log(LogLevel.error, message);
  }

  private onResolve(id: number, ok: boolean, payload: unknown): void {
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    if (ok) entry.resolve(payload);
    else entry.reject(new HostError(typeof payload === 'string' ? payload : JSON.stringify(payload)));
  }

  private onEmit(name: string, payload: unknown, origin: EventOrigin): void {
    const set = this.listeners.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload, origin);
      } catch (e) {
        // One faulty handler must not keep the event from the others, nor throw into the host.
        console.error(`Handler of ${name} failed:`, e);
      }
    }
  }
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

// The bridge's own frames above the calling code: this function, then log() and logInfo()/logError(),
// or fire().
const kLogFrames = 3;
const kFireFrames = 2;

/** The calling code's location as the logging bridge wants it (function, file, line, column). */
function callerLocation(skip = kLogFrames): { function: string; file: string; line: number; column: number } {
  const lines = (new Error().stack ?? '').split('\n').map((l) => l.trim());
  const frames = lines.filter((l) => /:\d+:\d+\)?$/.test(l));
  const frame = frames[skip] ?? frames[frames.length - 1] ?? '';
  const m = /^(?:at\s+)?(?:(.*?)\s*[@(])?\s*(\S+?):(\d+):(\d+)\)?$/.exec(frame);
  if (!m) return { function: '', file: '', line: 0, column: 0 };
  return { function: (m[1] ?? '').replace(/^at\s+/, ''), file: m[2] ?? '', line: Number(m[3]), column: Number(m[4]) };
}
