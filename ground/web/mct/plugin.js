// The ground tool's Open MCT plugin: the payload's object tree from
// /mct/dictionary.json, live samples over /mct/feed, history from
// /mct/history, limits, staleness and the command view.
import { commandView } from './commands.js';
import { historicalProvider } from './history.js';
import { limitProvider } from './limits.js';
import { NAMESPACE, domainObjects, identifier } from './objects.js';
import { Feed, realtimeProvider, stalenessProvider } from './realtime.js';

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
    openmct.types.addType('formatter.parameter', {
      name: 'Payload parameter',
      description: 'A parameter of the telemetry dictionary, decoded by the ground tool',
      cssClass: 'icon-telemetry'
    });
    openmct.types.addType('formatter.stream', {
      name: 'Frame stream',
      description: "A detector's frame stream: good frames and their rate",
      cssClass: 'icon-telemetry'
    });
    openmct.types.addType('formatter.report', {
      name: 'Payload report',
      description: "The payload's own reports: command stages, events, link states",
      cssClass: 'icon-tabular-realtime'
    });
    openmct.types.addType('formatter.commanding', {
      name: 'Commanding',
      description: "Sends commands through the ground tool's command path",
      cssClass: 'icon-command'
    });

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
