// The command view: sends a command the way the quick-look page's form
// does (POST /command with table names only; a hazardous command only after
// the operator confirms it) and shows every command's verification stages
// as the payload reports them (point reports.commands): accepted or refused
// with its reason, forwarded, completed with the reply's length and first
// bytes or failed with its reason. Earlier commands come from the archive
// over the time conductor's bounds, later stages live.

// A command is closed by these stages: no other follows.
const FINAL = new Set(['refused', 'completed', 'failed']);
// How much earlier than the browser's clock the ground may stamp the
// acceptance of a command sent from here and still be taken as its own.
const CLOCK_SLACK_MS = 5000;
export const HISTORY_LIMIT = 200;

// Posts one command; {ok, stage, text} for the history list.
export async function sendCommand(root, fetchFn, system, command, confirm = false) {
  const body = { system, command };
  if (confirm) body.confirm = true;
  let response;
  try {
    response = await fetchFn(new URL('command', root).href, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    });
  } catch (error) {
    return { ok: false, stage: 'not sent', text: String(error) };
  }
  const answer = await response.json().catch(() => ({}));
  if (response.ok) return { ok: true, stage: 'sent', text: answer.answer ?? 'sent' };
  if (response.status === 409) return { ok: false, stage: 'needs confirmation', text: answer.error };
  return { ok: false, stage: 'refused', text: answer.error ?? `HTTP ${response.status}` };
}

// The commands and their stages, newest first, at most limit of them.
// A stage ties to its command as the ground's own wait does: an acceptance
// or refusal opens a command with its command number, and the later stages
// carrying that number belong to the latest open command with it (the
// number wraps and starts over when the payload restarts).
export class CommandHistory {
  constructor(limit = HISTORY_LIMIT) {
    this.limit = limit;
    this.entries = [];
  }

  // A command sent from this view, shown before the payload reports on it.
  sent(system, command, result, now = Date.now()) {
    const entry = { system, command, number: undefined, utc: now, stages: [], sentAt: result.ok ? now : undefined };
    entry.stages.push({ stage: result.stage, result: result.text, utc: now, local: true });
    entry.closed = !result.ok;
    return this.#add(entry);
  }

  // A sample of reports.commands; the entry it changed, or undefined for
  // one already known (history and the live feed overlap).
  take(datum) {
    const known = (entry) =>
      entry.number === datum.command_number && entry.stages.some((s) => s.utc === datum.utc && s.stage === datum.stage);
    if (this.entries.some(known)) return undefined;
    const fresh = () =>
      this.#add({ system: datum.system, command: datum.command, number: datum.command_number, utc: datum.utc, stages: [] });
    let entry;
    if (datum.stage === 'accepted' || datum.stage === 'refused') {
      // The oldest of this view's own commands still waiting for the payload.
      entry =
        this.entries.findLast(
          (mine) =>
            mine.sentAt !== undefined &&
            mine.number === undefined &&
            mine.system === datum.system &&
            mine.command === datum.command &&
            datum.utc >= mine.sentAt - CLOCK_SLACK_MS
        ) ?? fresh();
      entry.number = datum.command_number;
      entry.closed = false;
    } else {
      entry = this.entries.find((mine) => mine.number === datum.command_number);
      // Its acceptance lies before the range shown, or was lost.
      if (!entry || entry.closed) entry = fresh();
    }
    entry.stages.push({ stage: datum.stage, result: datum.result, utc: datum.utc });
    if (FINAL.has(datum.stage)) entry.closed = true;
    return entry;
  }

  #add(entry) {
    this.entries.unshift(entry);
    this.entries.length = Math.min(this.entries.length, this.limit);
    return entry;
  }
}

// 'completed', 'failed' (refused or failed), or 'open'.
export function outcome(entry) {
  const last = entry.stages.at(-1);
  if (!last) return 'open';
  if (last.stage === 'completed') return 'completed';
  if (FINAL.has(last.stage) || (last.local && entry.closed)) return 'failed';
  return 'open';
}

export function commandView(openmct, root, fetchFn = (...args) => globalThis.fetch(...args)) {
  return {
    key: 'formatter.commanding.view',
    name: 'Commanding',
    cssClass: 'icon-command',
    canView: (domainObject) => domainObject.type === 'formatter.commanding',
    view() {
      let container;
      let stop = () => {};
      return {
        async show(element) {
          container = element;
          const tables = await (await fetchFn(new URL('commands.json', root).href)).json();
          const reports = await openmct.objects.get({ namespace: 'payload', key: 'reports.commands' });
          stop = render(element, tables, root, fetchFn, openmct, reports);
        },
        destroy() {
          stop();
          if (container) container.replaceChildren();
        }
      };
    }
  };
}

function make(tag, properties = {}, children = []) {
  const element = document.createElement(tag);
  Object.assign(element, properties);
  element.append(...children);
  return element;
}

function stageText(stage) {
  return stage.result && stage.result !== stage.stage ? stage.result : stage.stage;
}

// Builds the view; returns what stops its subscription.
function render(element, tables, root, fetchFn, openmct, reports) {
  const systems = make('select', { className: 'c-input--sm', title: 'system' });
  const commands = make('select', { className: 'c-input--sm', title: 'command' });
  const send = make('button', { className: 'c-button c-button--major', textContent: 'Send' });
  const body = make('tbody');
  let history = new CommandHistory();
  const rows = new Map(); // entry -> its row
  const show = (entry) => {
    const state = outcome(entry);
    const row = make('tr', { className: state === 'failed' ? 'is-limit--red' : '' }, [
      make('td', { textContent: new Date(entry.utc).toISOString() }),
      make('td', { textContent: `${entry.system} ${entry.command}` }),
      make('td', { textContent: entry.number === undefined ? '' : String(entry.number) }),
      make('td', { className: 'stages', textContent: entry.stages.map(stageText).join(' \u2192 ') })
    ]);
    row.dataset.outcome = state;
    const old = rows.get(entry);
    if (old) old.replaceWith(row);
    else body.prepend(row);
    rows.set(entry, row);
    // Entries past the limit leave the table too.
    for (const [known, shown] of rows) {
      if (!history.entries.includes(known)) {
        shown.remove();
        rows.delete(known);
      }
    }
  };
  const take = (datum) => {
    const entry = history.take(datum);
    if (entry) show(entry);
  };
  // The archive's stages over the conductor's bounds, then the live ones.
  let asked = 0;
  const load = async () => {
    const mine = ++asked;
    const kept = history.entries.filter((entry) => entry.sentAt !== undefined && entry.number === undefined);
    history = new CommandHistory();
    rows.clear();
    body.replaceChildren();
    for (const entry of kept.reverse()) {
      history.entries.unshift(entry);
      show(entry);
    }
    const earlier = await openmct.telemetry.request(reports, {}).catch((error) => {
      console.warn('command history not read:', error);
      return [];
    });
    if (mine === asked) earlier.forEach(take);
  };
  const unsubscribe = openmct.telemetry.subscribe(reports, take);
  const bounds = (_bounds, isTick) => {
    if (!isTick) load();
  };
  openmct.time.on('boundsChanged', bounds);
  load();

  const fill = () => {
    const system = tables.systems.find((entry) => entry.name === systems.value);
    commands.replaceChildren(
      ...(system?.commands ?? []).map((command) =>
        make('option', { value: command.name, textContent: command.name + (command.hazardous ? ' (hazardous)' : '') })
      )
    );
  };
  systems.append(...tables.systems.map((system) => make('option', { value: system.name, textContent: system.name })));
  systems.addEventListener('change', fill);
  fill();
  send.addEventListener('click', async () => {
    const system = tables.systems.find((entry) => entry.name === systems.value);
    const command = system?.commands.find((entry) => entry.name === commands.value);
    if (!command) return;
    if (command.hazardous && !window.confirm(`"${command.name}" of ${system.name} is hazardous. Send it?`)) return;
    const result = await sendCommand(root, fetchFn, system.name, command.name, command.hazardous);
    show(history.sent(system.name, command.name, result));
  });
  element.replaceChildren(
    make('div', { className: 'c-formatter-commanding' }, [
      make('div', {}, [systems, ' ', commands, ' ', send]),
      make('table', { className: 'c-table c-telemetry-table__body' }, [
        make('thead', {}, [
          make('tr', {}, ['Time', 'Command', 'Number', 'Stages'].map((text) => make('th', { textContent: text })))
        ]),
        body
      ])
    ])
  );
  return () => {
    unsubscribe();
    openmct.time.off('boundsChanged', bounds);
  };
}
