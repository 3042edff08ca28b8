// The command view: sends a command the way the quick-look page's form
// does (POST /command with table names only; a hazardous command only after
// the operator confirms it) and lists each command's stages as they are known.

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

export function commandView(openmct, root, fetchFn = (...args) => globalThis.fetch(...args)) {
  return {
    key: 'formatter.commanding.view',
    name: 'Commanding',
    cssClass: 'icon-command',
    canView: (domainObject) => domainObject.type === 'formatter.commanding',
    view() {
      let container;
      return {
        async show(element) {
          container = element;
          const tables = await (await fetchFn(new URL('commands.json', root).href)).json();
          render(element, tables, root, fetchFn);
        },
        destroy() {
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

function render(element, tables, root, fetchFn) {
  const systems = make('select', { className: 'c-input--sm', title: 'system' });
  const commands = make('select', { className: 'c-input--sm', title: 'command' });
  const send = make('button', { className: 'c-button c-button--major', textContent: 'Send' });
  const history = make('tbody');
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
    history.prepend(
      make('tr', { className: result.ok ? '' : 'is-limit--red' }, [
        make('td', { textContent: new Date().toISOString() }),
        make('td', { textContent: `${system.name} ${command.name}` }),
        make('td', { textContent: result.stage }),
        make('td', { textContent: result.text })
      ])
    );
  });
  element.replaceChildren(
    make('div', { className: 'c-formatter-commanding' }, [
      make('div', {}, [systems, ' ', commands, ' ', send]),
      make('table', { className: 'c-table c-telemetry-table__body' }, [
        make('thead', {}, [
          make('tr', {}, ['Time', 'Command', 'Stage', 'Answer'].map((text) => make('th', { textContent: text })))
        ]),
        history
      ])
    ])
  );
}
