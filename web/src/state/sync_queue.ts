/**
 * A send queue with one slot: at most one send runs, a request made meanwhile waits in the slot, and a
 * newer request replaces a waiting one. So however fast changes come, one send is in flight and at
 * most one more follows it.
 */
export class SyncQueue<T> {
  private slot: { request: T } | null = null;
  private running = false;
  private idle: Promise<void> = Promise.resolve();

  constructor(
    private readonly send: (request: T) => Promise<void>,
    private readonly onError: (e: unknown) => void,
  ) {}

  enqueue(request: T): void {
    this.slot = { request };
    if (!this.running) this.idle = this.run();
  }

  get isRunning(): boolean {
    return this.running;
  }

  /** Resolves once the queue has nothing left to send. */
  whenIdle(): Promise<void> {
    return this.idle;
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      while (this.slot) {
        const { request } = this.slot;
        this.slot = null;
        try {
          await this.send(request);
        } catch (e) {
          this.onError(e);
        }
      }
    } finally {
      this.running = false;
    }
  }
}
