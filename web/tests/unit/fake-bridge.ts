import type { Bridge, EventHandler } from '../../src/bridge';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

// A bridge whose commands stay pending until the test answers them, in any order.
export class FakeBridge implements Bridge {
  calls: Call[] = [];
  handlers = new Map<string, EventHandler[]>();
  unlistened: string[] = [];
  private pending = new Map<string, Pending[]>();

  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    return new Promise((resolve, reject) => {
      const queue = this.pending.get(command) ?? [];
      queue.push({ resolve, reject });
      this.pending.set(command, queue);
    });
  }

  listen(event: string, handler: EventHandler): Promise<() => void> {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
    return Promise.resolve(() => {
      this.unlistened.push(event);
      this.handlers.set(
        event,
        (this.handlers.get(event) ?? []).filter((h) => h !== handler),
      );
    });
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.handlers.get(event) ?? []) handler(payload);
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  outstanding(command: string): number {
    return this.pending.get(command)?.length ?? 0;
  }

  // Answers the oldest outstanding call of a command and lets the page react.
  async resolve(command: string, value: unknown): Promise<void> {
    this.take(command).resolve(value);
    await settle();
  }

  async reject(command: string, reason: unknown): Promise<void> {
    this.take(command).reject(reason);
    await settle();
  }

  private take(command: string): Pending {
    const queue = this.pending.get(command);
    const next = queue?.shift();
    if (!next) throw new Error(`no outstanding ${command} call`);
    return next;
  }
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}
