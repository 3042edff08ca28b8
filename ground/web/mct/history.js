// The historical provider: GET /mct/history for a point over the time
// conductor's bounds, downsampled by the server to the size asked: the
// dictionary's parameters and the payload's reports (links, counters,
// command stages, events), all of which the archive keeps.
export const DEFAULT_SIZE = 2000;
export const ARCHIVED_TYPES = new Set(['formatter.parameter', 'formatter.link', 'formatter.counters', 'formatter.report']);

export function historyUrl(base, point, start, end, size = DEFAULT_SIZE) {
  const url = new URL('history', base);
  url.search = new URLSearchParams({
    point,
    start: String(Math.floor(start)),
    end: String(Math.ceil(end)),
    size: String(size)
  }).toString();
  return url.href;
}

export function historicalProvider(base, fetchFn = globalThis.fetch) {
  return {
    supportsRequest(domainObject) {
      return domainObject.identifier.namespace === 'payload' && ARCHIVED_TYPES.has(domainObject.type);
    },
    async request(domainObject, options = {}) {
      // A view asking for its current value gets the range's latest sample.
      const latest = options.strategy === 'latest' || options.size === 1;
      const size = latest ? 1 : options.size > 1 ? Math.min(options.size, DEFAULT_SIZE) : DEFAULT_SIZE;
      const response = await fetchFn(historyUrl(base, domainObject.identifier.key, options.start, options.end, size), {
        signal: options.signal
      });
      const answer = await response.json();
      if (!response.ok) throw new Error(answer.error ?? `history: HTTP ${response.status}`);
      return answer.samples;
    }
  };
}
