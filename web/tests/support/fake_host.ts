// A host for tests: it receives the page's commands through the same message handler the real host
// installs, records them, answers from fixtures and emits events through window.__tessaly.

import { defaultConfigsJson, kIdleInstancesStateText, stateJson } from './fixtures';

export interface Invocation {
  id: number;
  cmd: string;
  args: unknown;
}

/** Answers a command: the returned value resolves the call, a thrown error rejects it with its text. */
export type Responder = (args: unknown, call: Invocation) => unknown;

export interface FakeHostOptions {
  state?: unknown;
  defaults?: unknown;
  instancesStateText?: string;
  showMainWindow?: boolean;
  /** Emit the echo of each set_state (origin: this window and the call) before answering it. */
  echoStateSet?: boolean;
  windowLabel?: string;
  /** The answer of get_available_updates_info (an empty list unless given). */
  updates?: unknown;
  appVersion?: string;
  /** Files read_file can read, as byte arrays; any other path fails as unreadable. */
  files?: Record<string, number[]>;
  /** Commands that fail, each with the host's error text. */
  failures?: Record<string, string>;
}

interface PageEndpoint {
  resolve(id: number, ok: boolean, payload: unknown): void;
  emit(name: string, payload: unknown, origin: { window: string; id: number } | null): void;
}

type HostWindow = Window & {
  webkit?: { messageHandlers?: { tessaly?: { postMessage(text: string): void } } };
  __tessaly?: PageEndpoint;
};

export class FakeHost {
  readonly invocations: Invocation[] = [];
  /** Every message the page logged, in order, with its level. */
  readonly logs: { level: number; message: string }[] = [];
  /** Events and answers in the order the host sent them, for order checks. */
  readonly timeline: string[] = [];
  windowLabel: string;
  echoStateSet: boolean;
  private readonly responders = new Map<string, Responder>();
  private readonly held = new Set<string>();
  private readonly heldCalls: Invocation[] = [];

  constructor(
    private readonly win: HostWindow,
    options: FakeHostOptions = {},
  ) {
    this.windowLabel = options.windowLabel ?? 'main';
    this.echoStateSet = options.echoStateSet ?? true;
    const state = 'state' in options ? options.state : stateJson();
    const defaults = 'defaults' in options ? options.defaults : defaultConfigsJson();
    this.respond('get_state', () => state);
    this.respond('get_default_configs', () => defaults);
    this.respond('get_instances_state', () => options.instancesStateText ?? kIdleInstancesStateText);
    this.respond('should_show_main_window_on_startup', () => options.showMainWindow ?? true);
    this.respond('set_state', () => null);
    this.respond('log', (args) => {
      const { level, message } = args as { level: number; message: string };
      this.logs.push({ level, message });
      return null;
    });
    for (const cmd of ['window_show', 'window_minimize', 'window_maximize', 'window_unmaximize', 'window_close',
      'window_start_dragging', 'open_url']) {
      this.respond(cmd, () => null);
    }
    this.respond('window_is_maximized', () => false);
    this.respond('app_version', () => options.appVersion ?? '1.4.1');
    this.respond('get_available_updates_info', () => options.updates ?? []);
    this.respond('read_file', (args) => {
      const { path } = args as { path: string };
      const bytes = options.files?.[path];
      if (!bytes) throw new Error(`No such file or directory: ${path}`);
      return bytes;
    });
    for (const cmd of ['new_instance', 'stop_instance', 'stop_instance_creation',
      'select_display_at_point_for_instance_creation', 'close_elevation_prompt', 'start_keybind_recording',
      'stop_keybind_recording', 'pick_file_for_ml_model_source']) {
      this.respond(cmd, () => null);
    }
    for (const [cmd, text] of Object.entries(options.failures ?? {})) {
      this.respond(cmd, () => {
        throw new Error(text);
      });
    }
  }

  install(): this {
    const handler = { postMessage: (text: string) => this.receive(text) };
    this.win.webkit = { ...(this.win.webkit ?? {}), messageHandlers: { tessaly: handler } };
    return this;
  }

  respond(cmd: string, responder: Responder): void {
    this.responders.set(cmd, responder);
  }

  /** Keeps calls of cmd unanswered until release(). */
  hold(cmd: string): void {
    this.held.add(cmd);
  }

  /** Answers the held calls of cmd (in order) and stops holding it. */
  release(cmd: string): void {
    this.held.delete(cmd);
    const calls = this.heldCalls.filter((c) => c.cmd === cmd);
    for (const c of calls) this.heldCalls.splice(this.heldCalls.indexOf(c), 1);
    for (const c of calls) this.answer(c);
  }

  heldCount(cmd: string): number {
    return this.heldCalls.filter((c) => c.cmd === cmd).length;
  }

  calls(cmd: string): Invocation[] {
    return this.invocations.filter((c) => c.cmd === cmd);
  }

  /** The commands in the order the page sent them, log records left out. */
  commandOrder(): string[] {
    return this.invocations.filter((c) => c.cmd !== 'log').map((c) => c.cmd);
  }

  emit(name: string, payload: unknown, origin: { window: string; id: number } | null = null): void {
    this.timeline.push(`emit ${name}`);
    this.endpoint().emit(name, payload, origin);
  }

  private endpoint(): PageEndpoint {
    const ep = this.win.__tessaly;
    if (!ep) throw new Error('The page has not defined window.__tessaly');
    return ep;
  }

  private receive(text: string): void {
    const msg = JSON.parse(text) as Invocation;
    this.invocations.push(msg);
    if (msg.cmd !== 'log') this.timeline.push(`call ${msg.cmd}`);
    if (this.held.has(msg.cmd)) {
      this.heldCalls.push(msg);
      return;
    }
    // The real host answers later, never inside postMessage.
    setTimeout(() => this.answer(msg), 0);
  }

  private answer(call: Invocation): void {
    const responder = this.responders.get(call.cmd);
    let ok = true;
    let payload: unknown;
    try {
      if (!responder) throw new Error(`unknown command ${call.cmd}`);
      payload = responder(call.args, call);
    } catch (e) {
      ok = false;
      payload = e instanceof Error ? e.message : String(e);
    }
    if (ok && call.cmd === 'set_state' && this.echoStateSet) {
      const { value } = call.args as { value: unknown };
      this.emit('state_set', value, { window: this.windowLabel, id: call.id });
    }
    if (call.cmd !== 'log') this.timeline.push(`answer ${call.cmd}`);
    this.endpoint().resolve(call.id, ok, payload === undefined ? null : payload);
  }
}
