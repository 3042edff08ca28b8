// The ground tool's Open MCT plugin: the payload's object tree from
// /mct/dictionary.json, live samples over /mct/feed, history from
// /mct/history, limits, staleness and the command view.
import { commandView } from './commands.js';
import { historicalProvider } from './history.js';
import { limitProvider } from './limits.js';
import { NAMESPACE, domainObjects, identifier } from './objects.js';
import { Feed, realtimeProvider, stalenessProvider } from './realtime.js';

// The object types of the tree: key, name, description, icon.
const TYPES = [
  ['formatter.parameter', 'Payload parameter', 'A parameter of the telemetry dictionary, decoded by the ground tool', 'icon-telemetry'],
  ['formatter.stream', 'Frame stream', "A detector's frame stream: good frames and their rate", 'icon-telemetry'],
  ['formatter.link', 'Payload link', "One of the payload computer's links: state, time in it, failures, reconnects", 'icon-telemetry'],
  ['formatter.counters', 'Payload counters', "The payload computer's counters, its own or one system's", 'icon-telemetry'],
  ['formatter.report', 'Payload report', "The payload's own reports: each command's stages, its events", 'icon-tabular-realtime'],
  ['formatter.commanding', 'Commanding', "Sends commands through the ground tool's command path", 'icon-command']
];

// base: the URL of /mct/ (the plugin's own folder on the server).
export default function FormatterPlugin({ base, fetchFn = (...args) => globalThis.fetch(...args) }) {
  return function install(openmct) {
    const root = new URL('../', base);
    const tree = fetchFn(new URL('dictionary.json', base).href)
      .then((response) => response.json())
      .then((answer) => ({ answer, objects: domainObjects(answer) }));

    openmct.objects.addRoot(identifier('root'), openmct.priority.HIGH);
    openmct.objects.addProvider(NAMESPACE, {
      get: (id) =>
        tree.then(({ objects }) => {
          const object = objects.get(id.key);
          if (!object) throw new Error(`no object ${id.key}`);
          return object;
        })
    });
    for (const [key, name, description, cssClass] of TYPES) {
      openmct.types.addType(key, { name, description, cssClass });
    }

    const feedUrl = new URL('feed', base);
    feedUrl.protocol = feedUrl.protocol === 'https:' ? 'wss:' : 'ws:';
    const feed = new Feed(feedUrl.href);
    openmct.telemetry.addProvider(realtimeProvider(feed));
    openmct.telemetry.addProvider(historicalProvider(base, fetchFn));
    openmct.telemetry.addProvider(limitProvider());
    // Until the tree is in, the ground's default silence before LOS.
    let staleAfterMs = 10000;
    tree.then(({ answer }) => {
      if (answer.stale_after_ms > 0) staleAfterMs = answer.stale_after_ms;
    });
    openmct.telemetry.addProvider(stalenessProvider(feed, () => staleAfterMs));
    openmct.objectViews.addProvider(commandView(openmct, root, fetchFn));
  };
}
