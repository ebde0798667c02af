import { beforeEach, describe, expect, it, vi } from 'vitest';

interface Message {
  kind: string;
  command?: string;
  args?: unknown;
  event?: string;
}

// The native end: answers every message through `reply`, recording what the page sent.
function installNative(reply: (message: Message) => Promise<unknown>) {
  const sent: Message[] = [];
  const win = globalThis as unknown as Window & typeof globalThis;
  (globalThis as { window?: unknown }).window = win;
  win.webkit = {
    messageHandlers: {
      quaylight: {
        postMessage: (message: Message) => {
          sent.push(message);
          return reply(message);
        },
      },
    },
  };
  return sent;
}

async function loadBridge() {
  vi.resetModules();
  return import('../../src/bridge');
}

describe('page bridge', () => {
  beforeEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it('sends commands with their arguments and resolves with the value as given', async () => {
    const sent = installNative(async () => '{"a":1}');
    const { invoke } = await loadBridge();
    await expect(invoke('deploy_poll', { serverId: 1, siteId: 2 })).resolves.toBe('{"a":1}');
    await expect(invoke('get_token')).resolves.toBe('{"a":1}');
    expect(sent).toEqual([
      { kind: 'invoke', command: 'deploy_poll', args: { serverId: 1, siteId: 2 } },
      { kind: 'invoke', command: 'get_token', args: {} },
    ]);
  });

  it.each([
    [new Error('No API token configured'), 'No API token configured'],
    ['Invalid or expired API token', 'Invalid or expired API token'],
    [{ name: 'Error', message: 'Server error: 502' }, 'Server error: 502'],
  ])('rejects with the bare error text (%s)', async (reason, text) => {
    installNative(async () => {
      throw reason;
    });
    const { invoke } = await loadBridge();
    await expect(invoke('fetch_servers')).rejects.toBe(text);
  });

  it('rejects with a text when the native side is missing', async () => {
    installNative(async () => null);
    delete window.webkit;
    const { invoke } = await loadBridge();
    await expect(invoke('get_token')).rejects.toEqual(expect.any(String));
  });

  it('subscribes once per event name and unsubscribes after the last handler', async () => {
    const sent = installNative(async () => null);
    const { listen } = await loadBridge();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listen('deploy-request', first);
    const stopSecond = await listen('deploy-request', second);
    expect(sent).toEqual([{ kind: 'listen', event: 'deploy-request' }]);

    window.__quaylight_event?.('deploy-request', { siteId: 1 });
    window.__quaylight_event?.('other-event', { siteId: 2 });
    expect(first).toHaveBeenCalledExactlyOnceWith({ siteId: 1 });
    expect(second).toHaveBeenCalledExactlyOnceWith({ siteId: 1 });

    stopFirst();
    stopFirst();
    expect(sent).toHaveLength(1);
    window.__quaylight_event?.('deploy-request', { siteId: 3 });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);

    stopSecond();
    expect(sent.at(-1)).toEqual({ kind: 'unlisten', event: 'deploy-request' });
    window.__quaylight_event?.('deploy-request', {});
    expect(second).toHaveBeenCalledTimes(2);

    await listen('deploy-request', first);
    expect(sent.filter((m) => m.kind === 'listen')).toHaveLength(2);
  });

  it('rejects a refused subscription and tries again on the next listen', async () => {
    let refuse = true;
    const sent = installNative(async (message) => {
      if (message.kind === 'listen' && refuse) throw new Error('not allowed');
      return null;
    });
    const { listen } = await loadBridge();
    const handler = vi.fn();
    await expect(listen('deploy-request', handler)).rejects.toBe('not allowed');
    window.__quaylight_event?.('deploy-request', {});
    expect(handler).not.toHaveBeenCalled();
    refuse = false;
    await listen('deploy-request', handler);
    expect(sent.filter((m) => m.kind === 'listen')).toHaveLength(2);
  });

  it('delivers to the other handlers when one throws', async () => {
    installNative(async () => null);
    const { listen } = await loadBridge();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    await listen('deploy-request', () => {
      throw new Error('broken handler');
    });
    await listen('deploy-request', after);
    window.__quaylight_event?.('deploy-request', 1);
    expect(after).toHaveBeenCalledWith(1);
    log.mockRestore();
  });
});
