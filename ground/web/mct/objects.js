// The object tree of GET /mct/dictionary.json as Open MCT domain objects.
import { defaultLayout } from './layout.js';

export const NAMESPACE = 'payload';

export function identifier(key) {
  return { namespace: NAMESPACE, key };
}

// key -> domain object; the root's key is answer.root.
export function domainObjects(answer) {
  const objects = new Map();
  for (const entry of answer.objects) {
    const object = {
      identifier: identifier(entry.key),
      name: entry.name,
      type: entry.type,
      location: entry.location === 'ROOT' ? 'ROOT' : `${NAMESPACE}:${entry.location}`
    };
    if (entry.description) object.description = entry.description;
    if (entry.composition) object.composition = entry.composition.map(identifier);
    if (entry.telemetry) object.telemetry = entry.telemetry;
    // Plots draw a limited value's limit lines (Open MCT leaves them off
    // unless the series asks): with them a value past a limit shows in the
    // limit's colour against its line, not only as a larger marker.
    if (entry.type === 'formatter.parameter' && limitedValue(object)) {
      object.configuration = { series: [{ identifier: object.identifier, limitLines: true }] };
    }
    objects.set(entry.key, object);
  }
  const layout = objects.get('display.layout');
  if (layout) Object.assign(layout, defaultLayout(objects));
  return objects;
}

// The value metadata that carries the dictionary's limits, if any.
export function limitedValue(domainObject) {
  return domainObject?.telemetry?.values?.find((value) => value.limits) ?? null;
}
