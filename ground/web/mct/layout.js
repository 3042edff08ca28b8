// The default display layout of the example payload: housekeeping
// temperatures and voltages as values coloured by their limits, an overlay
// plot of the first bank, the frame streams' rates, the payload's link
// states (a link down in the alarm colour), its last command stage and last
// event, and the command view with every command's stages.
// Built from the object tree, so it follows the dictionary.
const GRID = [10, 10];

export function defaultLayout(objects) {
  const items = [];
  const composition = [];
  const add = (object, item) => {
    if (!object) return;
    if (!composition.some((known) => known.key === object.identifier.key)) composition.push(object.identifier);
    items.push({ identifier: object.identifier, id: `${object.identifier.key}-${items.length}`, ...item });
  };
  const values = (prefix) => [...objects.values()].filter((object) => object.identifier.key.startsWith(prefix));
  const column = (list, x, width, top = 1, value = 'value') =>
    list.forEach((object, row) =>
      add(object, {
        type: 'telemetry-view',
        x,
        y: top + row * 2,
        width,
        height: 2,
        displayMode: 'all',
        value,
        stroke: '',
        fill: '',
        color: '',
        fontSize: 'default',
        font: 'default'
      })
    );
  const temperatures = values('housekeeping.rtd1.');
  const voltages = values('housekeeping.power.');
  column(temperatures, 0, 28);
  column(voltages, 30, 28);
  add(temperatures[0], { type: 'subobject-view', x: 60, y: 1, width: 60, height: 24, hasFrame: true });
  const below = 2 + Math.max(temperatures.length, voltages.length) * 2;
  column(values('stream.'), 0, 28, below);
  const links = values('link.');
  column(links, 30, 28, below, 'state');
  const reports = below + links.length * 2;
  column([objects.get('reports.commands')], 30, 28, reports, 'result');
  column([objects.get('reports.events')], 30, 28, reports + 2, 'text');
  add(objects.get('commanding'), { type: 'subobject-view', x: 60, y: 26, width: 60, height: 24, hasFrame: true });
  return { composition, configuration: { items, layoutGrid: GRID } };
}
