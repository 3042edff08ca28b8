// Starts Open MCT with what an operator needs and the ground tool's plugin.
import FormatterPlugin from './plugin.js';

const openmct = window.openmct;
const MINUTE = 60 * 1000;

openmct.setAssetPath('openmct/');
openmct.install(openmct.plugins.LocalStorage());
openmct.install(openmct.plugins.MyItems());
openmct.install(openmct.plugins.Espresso());
openmct.install(openmct.plugins.UTCTimeSystem());
openmct.install(openmct.plugins.DisplayLayout());
openmct.install(
  openmct.plugins.Conductor({
    menuOptions: [
      { name: 'Realtime', timeSystem: 'utc', clock: 'local', clockOffsets: { start: -15 * MINUTE, end: 5 * 1000 } },
      { name: 'Fixed', timeSystem: 'utc', bounds: { start: Date.now() - 30 * MINUTE, end: Date.now() } }
    ]
  })
);
openmct.install(FormatterPlugin({ base: new URL('./', window.location.href) }));
// First opened, the display shows the payload's default layout.
if (!window.location.hash) window.location.hash = '#/browse/payload:root/payload:display.layout';
openmct.start();
