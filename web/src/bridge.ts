/*
 * The page bridge: the only place that knows how a page reaches the native side.
 *
 * Protocol (the native shell implements the other end exactly like this):
 *
 * Commands
 *   window.webkit.messageHandlers.quaylight.postMessage(
 *     {kind: "invoke", command: <name>, args: <object>})
 *   returns a Promise (a script message handler with reply). It resolves with the command's
 *   JSON result as a JS value (native replies with a proper value, never with JSON text to be
 *   parsed again) and rejects with an Error whose message is the error text.
 *   `invoke(command, args)` resolves with that result and rejects with the error text itself,
 *   as a string, so that pages show e.g. "No API token configured" and never "Error: ...".
 *
 * Events
 *   `listen(event, handler)` resolves with the unlisten function. The bridge posts
 *   {kind: "listen", event} once per event name (the reply resolves when native accepted the
 *   subscription and rejects when it refused it) and {kind: "unlisten", event} when the last
 *   handler of that name is removed. Native delivers an event by calling the global function
 *   window.__quaylight_event(event, payload) with the payload as a JSON value; the bridge hands
 *   it to every handler registered for that name.
 */

export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<() => void>;
}

interface NativeMessage {
  kind: 'invoke' | 'listen' | 'unlisten';
  command?: string;
  args?: Record<string, unknown>;
  event?: string;
}

interface NativeHandler {
  postMessage(message: NativeMessage): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quaylight?: NativeHandler } };
    __quaylight_event?: (event: string, payload: unknown) => void;
  }
}

// WebKit rejects with an Error; anything else shaped like one (another realm's Error, a plain
// object with a message) is read the same way, so that only the text reaches the page.
function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (
    typeof reason === 'object' &&
    reason !== null &&
    typeof (reason as { message?: unknown }).message === 'string'
  ) {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

function post(message: NativeMessage): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.quaylight;
  if (!handler) return Promise.reject('The native side is not reachable from this page');
  try {
    return Promise.resolve(handler.postMessage(message)).catch((reason: unknown) => {
      throw errorText(reason);
    });
  } catch (reason) {
    return Promise.reject(errorText(reason));
  }
}

interface Subscription {
  handlers: Set<EventHandler>;
  // Settles once native has answered the one "listen" sent for this name.
  accepted: Promise<unknown>;
}

const subscriptions = new Map<string, Subscription>();

function dispatch(event: string, payload: unknown): void {
  const subscription = subscriptions.get(event);
  if (!subscription) return;
  for (const handler of [...subscription.handlers]) {
    try {
      handler(payload);
    } catch (error) {
      // One failing handler must not keep the event from the others.
      console.error(error);
    }
  }
}

export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return post({ kind: 'invoke', command, args });
}

export async function listen(event: string, handler: EventHandler): Promise<() => void> {
  let subscription = subscriptions.get(event);
  if (!subscription) {
    const created: Subscription = {
      handlers: new Set(),
      accepted: post({ kind: 'listen', event }),
    };
    subscription = created;
    subscriptions.set(event, created);
    created.accepted.catch(() => {
      if (subscriptions.get(event) === created) subscriptions.delete(event);
    });
  }
  subscription.handlers.add(handler);
  try {
    await subscription.accepted;
  } catch (reason) {
    subscription.handlers.delete(handler);
    throw reason;
  }
  const owner = subscription;
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    owner.handlers.delete(handler);
    if (owner.handlers.size === 0 && subscriptions.get(event) === owner) {
      subscriptions.delete(event);
      post({ kind: 'unlisten', event }).catch(() => {});
    }
  };
}

export const bridge: Bridge = { invoke, listen };

if (typeof window !== 'undefined') {
  window.__quaylight_event = dispatch;
}
