// The real-time provider: one WebSocket to /mct/feed shared by every
// subscription, points subscribed once however many views show them, and
// subscriptions renewed when the connection comes back.
export const RECONNECT_MS = [500, 1000, 2000, 5000];

export class Feed {
  // url: ws://.../mct/feed; makeSocket: (url) => a WebSocket-like object.
  constructor(url, makeSocket = (address) => new WebSocket(address), timers = globalThis) {
    this.url = url;
    this.makeSocket = makeSocket;
    this.timers = timers;
    this.listeners = new Map(); // point -> Set of callbacks
    this.lastSeen = new Map(); // point -> wall ms of its last sample
    this.started = Date.now(); // a point never seen is stale once this is long past
    this.dropped = 0; // samples the server dropped for this display
    this.attempt = 0;
    this.socket = null;
    this.connect();
  }

  connect() {
    const socket = this.makeSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      this.attempt = 0;
      const points = [...this.listeners.keys()];
      if (points.length) this.send({ subscribe: points });
    };
    socket.onmessage = (event) => this.take(event.data);
    socket.onclose = () => {
      if (this.socket !== socket || this.closed) return;
      const wait = RECONNECT_MS[Math.min(this.attempt++, RECONNECT_MS.length - 1)];
      this.timers.setTimeout(() => this.connect(), wait);
    };
  }

  send(message) {
    if (this.socket && this.socket.readyState === 1) this.socket.send(JSON.stringify(message));
  }

  take(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message.type === 'dropped') {
      this.dropped = message.total;
    } else if (message.type === 'sample') {
      this.lastSeen.set(message.point, Date.now());
      // A datum holds the sample's own values, whatever the point's kind.
      const { type, point, ...datum } = message;
      for (const callback of this.listeners.get(message.point) ?? []) callback(datum);
    }
  }

  // Returns the unsubscribe function Open MCT expects.
  subscribe(point, callback) {
    if (!this.listeners.has(point)) {
      this.listeners.set(point, new Set());
      this.send({ subscribe: [point] });
    }
    this.listeners.get(point).add(callback);
    return () => {
      const callbacks = this.listeners.get(point);
      if (!callbacks) return;
      callbacks.delete(callback);
      if (callbacks.size === 0) {
        this.listeners.delete(point);
        this.send({ unsubscribe: [point] });
      }
    };
  }

  close() {
    this.closed = true;
    this.socket?.close();
  }
}

export function realtimeProvider(feed) {
  return {
    supportsSubscribe(domainObject) {
      return domainObject.identifier.namespace === 'payload' && domainObject.telemetry !== undefined;
    },
    subscribe(domainObject, callback) {
      return feed.subscribe(domainObject.identifier.key, callback);
    }
  };
}

// Staleness as the ground's loss-of-signal rule has it: a point is stale
// once no sample came for staleAfterMs() (the silence that raises LOS).
// Parameters and the STATUS points (links, counters) come every cycle;
// command stages and events come when they happen, so they never go stale.
const CYCLIC_TYPES = new Set(['formatter.parameter', 'formatter.link', 'formatter.counters']);

export function stalenessProvider(feed, staleAfterMs, timers = globalThis, now = () => Date.now()) {
  const stale = (point) => {
    return now() - (feed.lastSeen.get(point) ?? feed.started) > staleAfterMs();
  };
  return {
    supportsStaleness(domainObject) {
      return domainObject.identifier.namespace === 'payload' && CYCLIC_TYPES.has(domainObject.type);
    },
    isStale(domainObject) {
      return Promise.resolve({ isStale: stale(domainObject.identifier.key), utc: now() });
    },
    subscribeToStaleness(domainObject, callback) {
      const point = domainObject.identifier.key;
      let last;
      const check = () => {
        const isStale = stale(point);
        if (isStale !== last) callback({ isStale, utc: now() });
        last = isStale;
      };
      const unsubscribe = feed.subscribe(point, () => {});
      const interval = timers.setInterval(check, Math.max(250, Math.min(1000, staleAfterMs() / 4)));
      check();
      return () => {
        timers.clearInterval(interval);
        unsubscribe();
      };
    }
  };
}
