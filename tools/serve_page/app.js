// The report page: fills a template through the API, shows a figure's lines and months.
// Every text from the books or a template goes into the page as textContent, never as markup.
'use strict';

(function () {
  const tokenKey = 'tallyweave-token';
  const $ = (id) => document.getElementById(id);
  let pendingAction = null;  // what to do again once a token is given

  // A fetch of the API with the token when there is one. Rejects with the server's
  // {"error"} text; a 401 also opens the token form.
  async function api(path, init) {
    const options = Object.assign({ headers: {} }, init || {});
    const token = sessionStorage.getItem(tokenKey);
    if (token) options.headers['Authorization'] = 'Bearer ' + token;
    const response = await fetch(path, options);
    if (response.ok) return response;
    let message = response.status + ' ' + response.statusText;
    try {
      const body = await response.json();
      if (body && typeof body.error === 'string') message = body.error;
    } catch (e) { /* not JSON: keep the status */ }
    const error = new Error(message);
    error.status = response.status;
    if (response.status === 401) askForToken();
    throw error;
  }

  function askForToken() {
    $('token-form').hidden = false;
    $('token').focus();
  }

  function say(element, text, isError) {
    element.textContent = text;
    element.classList.toggle('error', Boolean(isError));
  }

  // "1234567.8950" (four decimals, as the API gives money) as "1,234,567.90": rounded half away
  // from zero to cents in whole numbers, so nothing is lost to floating point.
  function formatMoney(text) {
    const match = /^(-?)(\d+)(?:\.(\d{1,4}))?$/.exec(String(text));
    if (!match) return String(text);
    const units = BigInt(match[2] + (match[3] || '').padEnd(4, '0'));
    const cents = (units + 50n) / 100n;
    const whole = (cents / 100n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    const fraction = (cents % 100n).toString().padStart(2, '0');
    const negative = match[1] === '-' && cents !== 0n;
    return (negative ? '-' : '') + whole + '.' + fraction;
  }

  // Money text as ten-thousandths, for exact sums.
  function units(text) {
    const match = /^(-?)(\d+)(?:\.(\d{1,4}))?$/.exec(String(text));
    if (!match) return 0n;
    const n = BigInt(match[2] + (match[3] || '').padEnd(4, '0'));
    return match[1] === '-' ? -n : n;
  }
  function unitsText(n) {
    const negative = n < 0n;
    const abs = negative ? -n : n;
    return (negative ? '-' : '') + (abs / 10000n).toString() + '.' +
        (abs % 10000n).toString().padStart(4, '0');
  }

  // A line's exact amount (four decimals or more) as units of 10^-kExact, for an exact total.
  const kExact = 20;
  function exactUnits(text) {
    const match = /^(-?)(\d+)(?:\.(\d{1,20}))?$/.exec(String(text));
    if (!match) return 0n;
    const n = BigInt(match[2] + (match[3] || '').padEnd(kExact, '0'));
    return match[1] === '-' ? -n : n;
  }

  function months() {
    return $('m1').value + '-' + $('m2').value;
  }
  function fillQuery(extra) {
    return '/api/fill?template=' + encodeURIComponent($('template').value) +
        '&months=' + encodeURIComponent(months()) + extra;
  }

  async function loadTemplates() {
    const response = await api('/api/templates');
    const body = await response.json();
    const select = $('template');
    select.replaceChildren();
    for (const name of body.templates) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      select.appendChild(option);
    }
  }

  // The report as a table: template texts as they are, figures right-aligned buttons.
  function showReport(report) {
    const table = $('report');
    table.replaceChildren();
    const body = document.createElement('tbody');
    report.rows.forEach((row, r) => {
      const tr = document.createElement('tr');
      let label = '';
      row.forEach((cell, c) => {
        const td = document.createElement(r === 0 ? 'th' : 'td');
        if (typeof cell === 'string') {
          td.textContent = cell;
          if (cell && !label && !/^[\d.]+$/.test(cell)) label = cell;
        } else {
          td.className = 'num' + (cell.failed ? ' failed' : '');
          const button = document.createElement('button');
          button.type = 'button';
          button.className = 'figure';
          button.textContent = formatMoney(cell.value);
          button.dataset.value = cell.value;
          button.dataset.row = String(r);
          button.dataset.column = String(c);
          const rowLabel = label;
          button.setAttribute('aria-label', (rowLabel ? rowLabel + ': ' : '') + button.textContent);
          button.addEventListener('click', () => openFigure(button, cell, rowLabel));
          td.appendChild(button);
        }
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
    table.appendChild(body);
  }

  async function fill() {
    const status = $('status');
    say(status, 'Filling…');
    try {
      const response = await api(fillQuery('&detail=true'));
      const report = await response.json();
      showReport(report);
      $('figure').hidden = true;
      let text = report.template + ', months ' + months() + ': filled.';
      if (report.failed) text += ' ' + report.failed;
      say(status, text, Boolean(report.failed));
    } catch (e) {
      pendingAction = fill;
      say(status, e.message, true);
    }
  }

  async function download(format) {
    const status = $('status');
    try {
      const response = await api(fillQuery('&format=' + format));
      const blob = await response.blob();
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = $('template').value.replace(/\.[^.]*$/, '') + '.' + format;
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      say(status, 'Downloaded ' + link.download + '.');
    } catch (e) {
      pendingAction = () => download(format);
      say(status, e.message, true);
    }
  }

  function query(request) {
    return Object.entries(request)
        .map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(String(v)))
        .join('&');
  }

  // The panel of one figure: its request, its twelve months and its lines.
  async function openFigure(button, cell, label) {
    for (const b of document.querySelectorAll('button.figure[aria-pressed]')) {
      b.removeAttribute('aria-pressed');
    }
    button.setAttribute('aria-pressed', 'true');
    const panel = $('figure');
    panel.hidden = false;
    $('figure-title').textContent = (label ? label + ': ' : '') + formatMoney(cell.value);
    $('chart').replaceChildren();
    $('lines').tBodies[0].replaceChildren();
    $('lines').tFoot.replaceChildren();
    const request = cell.request;
    if (!request) {
      $('figure-request').textContent = 'A cell computed from other cells, or a cell of a workbook template.';
      say($('lines-status'), 'Only a CSV template\'s cell of one figure has lines of its own.');
      panel.focus();
      return;
    }
    $('figure-request').textContent = JSON.stringify(request);
    panel.focus();
    await Promise.all([showMonths(request), showLines(request, cell.value)]);
  }

  async function showMonths(request) {
    const batch = [];
    for (let m = 1; m <= 12; ++m) batch.push(Object.assign({}, request, { M1: m, M2: m }));
    try {
      const response = await api('/api/batch', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(batch),
      });
      drawChart(await response.json());
    } catch (e) {
      $('chart').textContent = e.message;
    }
  }

  // Twelve bars around a zero line, each with its month and value as a tooltip.
  function drawChart(answers) {
    const ns = 'http://www.w3.org/2000/svg';
    const width = 480, height = 160, top = 10, bottom = 20;
    const values = answers.map((a) => Number(units(a.value)) / 10000);
    const max = Math.max(0, ...values), min = Math.min(0, ...values);
    const span = max - min || 1;
    const y = (v) => top + (max - v) / span * (height - top - bottom);
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', 'The figure for each month 1 to 12');
    const step = width / 12;
    values.forEach((v, i) => {
      const rect = document.createElementNS(ns, 'rect');
      rect.setAttribute('x', String(i * step + step * 0.15));
      rect.setAttribute('width', String(step * 0.7));
      rect.setAttribute('y', String(Math.min(y(v), y(0))));
      rect.setAttribute('height', String(Math.max(1, Math.abs(y(v) - y(0)))));
      rect.setAttribute('class', 'bar' + (v < 0 ? ' negative' : ''));
      const title = document.createElementNS(ns, 'title');
      title.textContent = 'Month ' + (i + 1) + ': ' + formatMoney(answers[i].value);
      rect.appendChild(title);
      svg.appendChild(rect);
      const text = document.createElementNS(ns, 'text');
      text.setAttribute('x', String(i * step + step / 2));
      text.setAttribute('y', String(height - 5));
      text.setAttribute('text-anchor', 'middle');
      text.textContent = String(i + 1);
      svg.appendChild(text);
    });
    const axis = document.createElementNS(ns, 'line');
    axis.setAttribute('x1', '0');
    axis.setAttribute('x2', String(width));
    axis.setAttribute('y1', String(y(0)));
    axis.setAttribute('y2', String(y(0)));
    axis.setAttribute('class', 'axis');
    svg.appendChild(axis);
    $('chart').replaceChildren(svg);
  }

  function cellOf(tr, text, numeric) {
    const td = document.createElement('td');
    td.textContent = text;
    if (numeric) td.className = 'num';
    tr.appendChild(td);
    return td;
  }

  async function showLines(request, cellValue) {
    const status = $('lines-status');
    say(status, 'Reading the lines…');
    let body;
    try {
      const response = await api('/api/lines?' + query(request));
      body = await response.json();
    } catch (e) {
      say(status, e.message, true);
      return;
    }
    const tbody = $('lines').tBodies[0];
    let total = 0n;
    for (const line of body.lines) {
      const tr = document.createElement('tr');
      // A group row (a positive-balance figure) has a subject and a balance, not a voucher; a
      // rounding row (books of more than four decimals) only what rounding a sum changed.
      const voucher = !line.group && !line.rounding;
      cellOf(tr, voucher ? String(line.credence_no) : '');
      cellOf(tr, voucher ? line.credence_date : '');
      cellOf(tr, line.rounding ? 'rounding of the sum above'
                 : line.group ? (line.counts ? 'balance counted' : 'balance not counted')
                              : line['摘要']);
      cellOf(tr, line.rounding ? '' : line.subject_id + ' ' + (line.subject_name || ''));
      cellOf(tr, line.group ? formatMoney(line.balance) : voucher ? formatMoney(line.debit) : '',
             true);
      cellOf(tr, voucher ? formatMoney(line.credit) : '', true);
      cellOf(tr, formatMoney(line.amount), true);
      total += exactUnits(line.amount);
      tbody.appendChild(tr);
    }
    // The exact amounts add up to the figure, which has four decimals.
    const scale = 10n ** BigInt(kExact - 4);
    const foot = document.createElement('tr');
    const label = cellOf(foot, 'Total');
    label.colSpan = 6;
    const exact = total % scale === 0n;
    const sum = cellOf(foot, exact ? formatMoney(unitsText(total / scale)) : 'not exact', true);
    sum.id = 'lines-total';
    sum.dataset.value = exact ? unitsText(total / scale) : '';
    $('lines').tFoot.replaceChildren(foot);
    // A walk that failed says why instead of giving the figure.
    if (typeof body.error === 'string') {
      say(status, body.lines.length + ' lines, not all of them: ' + body.error, true);
      return;
    }
    const same = exact && units(cellValue) === total / scale;
    say(status, body.lines.length + ' lines; their total ' +
        (same ? 'equals the cell.' : 'differs from the cell (' + formatMoney(cellValue) + ').'),
        !same);
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('report-form').addEventListener('submit', (event) => {
      event.preventDefault();
      fill();
    });
    $('download-xlsx').addEventListener('click', () => download('xlsx'));
    $('download-csv').addEventListener('click', () => download('csv'));
    $('close-figure').addEventListener('click', () => {
      $('figure').hidden = true;
      const pressed = document.querySelector('button.figure[aria-pressed]');
      if (pressed) pressed.focus();
    });
    $('token-form').addEventListener('submit', (event) => {
      event.preventDefault();
      sessionStorage.setItem(tokenKey, $('token').value);
      $('token').value = '';
      $('token-form').hidden = true;
      const again = pendingAction || start;
      pendingAction = null;
      again();
    });
    start();
  });

  async function start() {
    try {
      await loadTemplates();
      say($('status'), 'Pick a report and the months, then Fill.');
    } catch (e) {
      pendingAction = start;
      say($('status'), e.message, true);
    }
  }
})();
