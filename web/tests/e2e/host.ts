// The fake host of a browser page, reached from the test process.

import { expect } from 'vitest';
import type { Page } from 'playwright-core';
import type { FakeHost, FakeHostOptions, Invocation } from '../support/fake_host';
import { openPage, type Browser } from './browser';

export type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any
type HostWindow = Window & { __fakeHost: FakeHost };

export function hostOf(page: Page) {
  const run = <T>(fn: (h: FakeHost, arg: any) => T, arg?: unknown): Promise<T> => // eslint-disable-line @typescript-eslint/no-explicit-any
    page.evaluate(
      ([src, a]) => {
        // eslint-disable-next-line @typescript-eslint/no-implied-eval, no-new-func
        const f = new Function('h', 'a', `return (${src as string})(h, a);`) as (h: unknown, a: unknown) => unknown;
        return f((window as unknown as HostWindow).__fakeHost, a);
      },
      [fn.toString(), arg] as const,
    ) as Promise<T>;
  const host = {
    invocations: () => run((h) => h.invocations) as Promise<Invocation[]>,
    calls: async (cmd: string) => (await host.invocations()).filter((c) => c.cmd === cmd),
    /** How many calls of cmd the host has answered (the page has taken each answer by the time this resolves). */
    answers: async (cmd: string) =>
      ((await run((h) => h.timeline)) as string[]).filter((t) => t === `answer ${cmd}`).length,
    commands: async () => (await host.invocations()).filter((c) => c.cmd !== 'log').map((c) => c.cmd),
    logs: () => run((h) => h.logs),
    hold: (cmd: string) => run((h, c) => h.hold(c), cmd),
    release: (cmd: string) => run((h, c) => h.release(c), cmd),
    emit: (name: string, payload: unknown) => run((h, a) => h.emit(a[0], a[1], null), [name, payload]),
    /** Answers cmd with a fixed JSON value from now on. */
    answer: (cmd: string, value: unknown) => run((h, a) => h.respond(a[0], () => a[1]), [cmd, value]),
    /** Makes cmd fail with text from now on. */
    fail: (cmd: string, text: string) =>
      run(
        (h, a) =>
          h.respond(a[0], () => {
            throw new Error(a[1]);
          }),
        [cmd, text],
      ),
    setStates: async (): Promise<Json[]> =>
      (await host.calls('set_state')).map((c) => (c.args as { value: Json }).value),
    /** Waits until the page has sent n set_state calls. */
    async waitForSetStates(n: number): Promise<Json[]> {
      await expect.poll(async () => (await host.setStates()).length, { timeout: 5000 }).toBe(n);
      return host.setStates();
    },
    /** The newest set_state payload once there are more than `after`. */
    async nextSetState(after: number): Promise<Json> {
      await expect.poll(async () => (await host.setStates()).length, { timeout: 5000 }).toBeGreaterThan(after);
      const all = await host.setStates();
      return all[all.length - 1]!;
    },
  };
  return host;
}

export type HostHandle = ReturnType<typeof hostOf>;

/** Opens the main window and waits until it shows (its synchronisation runs from then on). */
export async function openMain(
  browser: Browser,
  options: FakeHostOptions = {},
  setup?: (page: Page) => Promise<void>,
): Promise<{ page: Page; host: HostHandle }> {
  const page = await openPage(browser, '/', options, setup);
  const host = hostOf(page);
  await page.getByRole('button', { name: 'Instances' }).first().waitFor();
  return { page, host };
}

export async function showPage(page: Page, name: string): Promise<void> {
  await page.locator('nav').getByRole('button', { name, exact: true }).click();
}
