// The report page: a filled statement with its heading, a trial balance to walk, and the lines
// behind any figure a page at a time. Every text from the books or a template goes into the page
// as textContent (or an SVG text node), never as markup; styles are set through the CSSOM, which
// the page's content security policy allows, never as inline markup.
'use strict';

(function () {
  const tokenKey = 'tallyweave-token';
  const languageKey = 'tallyweave-language';
  const zeroKey = 'tallyweave-zero-blank';
  const pageSize = 200;
  const $ = (id) => document.getElementById(id);

  // ---- words ----------------------------------------------------------------------------------

  // The page's own texts in Chinese and English; a function takes what the sentence names.
  const texts = {
    zh: {
      title: 'Tallyweave 报表',
      views: '视图',
      tabReport: '报表',
      tabTrial: '科目余额表',
      tokenPrompt: '此服务器需要访问令牌才能读取账簿。请输入管理员提供给您的令牌。',
      tokenLabel: '访问令牌',
      tokenUse: '确定',
      tokenNeeded: '请先在上面输入访问令牌。',
      tokenWrong: '这个令牌不对，请重新输入。',
      reportLabel: '报表',
      fromMonth: '起始月',
      toMonth: '终止月',
      fill: '生成报表',
      show: '查询',
      downloadXlsx: '下载 Excel',
      downloadCsv: '下载 CSV',
      zeroBlank: '零值显示为空白',
      checksFailed: '核对未通过',
      close: '关闭',
      back: '返回',
      formula: '公式：',
      part: '由以下各项计算得出',
      partValue: '金额',
      monthsChart: '十二个月的走势',
      lines: '凭证明细',
      linesFilter: '筛选（摘要、凭证号、往来单位）',
      linesSort: '排序',
      sortDate: '日期（先早后晚）',
      sortDateDesc: '日期（先晚后早）',
      sortAmount: '金额（绝对值从小到大）',
      sortAmountDesc: '金额（绝对值从大到小）',
      colBook: '账套',
      colVoucher: '凭证号',
      colDate: '日期',
      colSummary: '摘要',
      colSubject: '科目',
      colCompany: '往来单位',
      colDebit: '借方',
      colCredit: '贷方',
      colAmount: '计入金额',
      colBalance: '余额',
      paging: '分页',
      pageFirst: '首页',
      pagePrev: '上一页',
      pageNext: '下一页',
      pageLast: '末页',
      searchSubject: '查找科目（代码或名称）',
      expandAll: '全部展开',
      collapseAll: '全部折叠',
      language: 'English',
      languageName: 'en',
      pickReport: '请选择报表和月份，然后点击“生成报表”。',
      filling: '正在生成报表…',
      filled: (name) => name + ' 已生成。',
      reading: '正在读取…',
      monthsBlank: '起始月和终止月要么都填，要么都不填（都不填时按当前月份）。',
      monthOutside: (m) => '月份 ' + m + ' 不在 1 到 12 之间。',
      monthsReversed: (m1, m2) => '起始月 ' + m1 + ' 在终止月 ' + m2 + ' 之后：期间为空，未查询。',
      company: (name) => '编制单位：' + name,
      groupBooks: (names) => '账套：' + names.join('、'),
      unit: '单位：元',
      period: (yy, m1, m2) => m1 === m2 ? yy + '年' + m1 + '月' : yy + '年' + m1 + '月至' + m2 + '月',
      periodDefaulted: '未指定月份，按当前月份',
      failedFigures: (text) => '有数字未能算出：' + text,
      warnings: (n) => n + ' 条警告',
      checkLine: (cell, text, sides) => cell + '：' + text + (sides ? '。' + sides : ''),
      checkSides: (statement, left, right, difference) => statement + ' 不成立：左边 ' + left +
          '，右边 ' + right + (difference ? '，差额 ' + difference : ''),
      checksPassed: (n) => n + ' 项核对均通过。',
      downloaded: (name) => '已下载 ' + name + '。',
      subject: '科目',
      books: '账套',
      allBooks: (names) => '全部账套（' + names.join('、') + '）',
      type: '类型',
      months: '期间',
      filters: '筛选',
      cellOf: (row, column) => row && column ? row + ' · ' + column : row || column,
      computed: '由其他单元格计算得出',
      noLines: '此单元格没有对应的凭证明细。',
      linesCount: (found, count, first, last) =>
        (found === count ? '共 ' + count + ' 行' : '共 ' + count + ' 行，筛出 ' + found + ' 行') +
        (found ? '，显示第 ' + first + '–' + last + ' 行' : ''),
      linesEqual: '明细合计等于单元格数字。',
      linesDiffer: (value) => '明细合计与单元格数字（' + value + '）不符。',
      linesIncomplete: (reason) => '明细不完整：' + reason,
      pageOf: (n, total) => '第 ' + n + ' / ' + total + ' 页',
      total: '合计',
      totalOfAll: '全部明细合计',
      notExact: '无法精确相加',
      rounding: '上列合计的舍入',
      groupCounted: '余额计入',
      groupNotCounted: '余额不计入',
      opening: '期初',
      chartBars: '柱：当月发生额（左轴）',
      chartLine: '线：月末余额（右轴）',
      chartLineYear: '线：本年累计（右轴）',
      yearToDate: '本年累计',
      chartMonth: (m) => m + '月',
      chartMonths: '月份',
      chartAmount: '金额（元）',
      chartLabel: '十二个月的发生额与月末余额',
      chartTip: (m, what, value) => m + '月 ' + what + '：' + value,
      movement: '发生额',
      balance: '余额',
      tbOpening: '期初余额',
      tbTurnover: '本期发生额',
      tbClosing: '期末余额',
      tbCode: '科目代码',
      tbName: '科目名称',
      debit: '借方',
      credit: '贷方',
      expand: (name) => '展开 ' + name,
      collapse: (name) => '折叠 ' + name,
      tbTies: '借贷平衡：期初余额、本期发生额、期末余额的借方合计均等于贷方合计。',
      tbDiffers: '借贷不平衡：',
      tbFound: (n) => '找到 ' + n + ' 个科目。',
      tbNone: '没有找到这个科目。',
      tbRows: (n) => n + ' 个科目。',
      failedRow: '此行有数字未能算出',
      rdt: {
        年初: '年初余额', 期初: '期初余额', 本月: '本月发生额', 本期: '本期发生额',
        累计: '本年累计发生额', 期末: '期末余额', 借方: '借方发生额', 贷方: '贷方发生额',
        流入: '现金流入', 流出: '现金流出', 借余: '借方余额（按明细）', 贷余: '贷方余额（按明细）',
        年初借余: '年初借方余额（按明细）', 年初贷余: '年初贷方余额（按明细）',
      },
      filterNames: {
        Project: '项目', Department: '部门', Goods: '货品', Company: '往来单位',
        ForeignCur: '币种', Dx1: '起始日', Dx2: '终止日', isQuantity: '数量',
        isFCur2RMB: '折合人民币',
      },
    },
    en: {
      title: 'Tallyweave reports',
      views: 'Views',
      tabReport: 'Reports',
      tabTrial: 'Trial balance',
      tokenPrompt: 'This server asks for an access token before it shows the books. Enter the ' +
                   'token you were given.',
      tokenLabel: 'Access token',
      tokenUse: 'Use this token',
      tokenNeeded: 'Enter the access token above first.',
      tokenWrong: 'That token is not the right one; enter it again.',
      reportLabel: 'Report',
      fromMonth: 'From month',
      toMonth: 'To month',
      fill: 'Fill',
      show: 'Show',
      downloadXlsx: 'Download Excel',
      downloadCsv: 'Download CSV',
      zeroBlank: 'Show zero as blank',
      checksFailed: 'Checks that failed',
      close: 'Close',
      back: 'Back',
      formula: 'Formula:',
      part: 'Computed from',
      partValue: 'Amount',
      monthsChart: 'The twelve months',
      lines: 'Voucher lines',
      linesFilter: 'Filter (summary, voucher number, counterparty)',
      linesSort: 'Order',
      sortDate: 'Date, oldest first',
      sortDateDesc: 'Date, newest first',
      sortAmount: 'Amount, smallest first (either sign)',
      sortAmountDesc: 'Amount, largest first (either sign)',
      colBook: 'Book',
      colVoucher: 'Voucher',
      colDate: 'Date',
      colSummary: 'Summary',
      colSubject: 'Subject',
      colCompany: 'Counterparty',
      colDebit: 'Debit',
      colCredit: 'Credit',
      colAmount: 'Counts as',
      colBalance: 'Balance',
      paging: 'Pages',
      pageFirst: 'First',
      pagePrev: 'Previous',
      pageNext: 'Next',
      pageLast: 'Last',
      searchSubject: 'Find a subject (code or name)',
      expandAll: 'Expand all',
      collapseAll: 'Collapse all',
      language: '中文',
      languageName: 'zh-CN',
      pickReport: 'Pick a report and the months, then Fill.',
      filling: 'Filling…',
      filled: (name) => name + ' filled.',
      reading: 'Reading…',
      monthsBlank: 'Give both months or neither (neither: the current month).',
      monthOutside: (m) => 'Month ' + m + ' is not between 1 and 12.',
      monthsReversed: (m1, m2) => 'From month ' + m1 + ' is after to month ' + m2 +
                                  ': the period is empty, so nothing was asked for.',
      company: (name) => 'Company: ' + name,
      groupBooks: (names) => (names.length === 1 ? 'Book: ' : 'Books: ') + names.join(', '),
      unit: 'Unit: yuan',
      period: (yy, m1, m2) => m1 === m2 ? monthName(m1) + ' ' + yy
                                        : monthName(m1) + ' to ' + monthName(m2) + ' ' + yy,
      periodDefaulted: 'no months given: the current month',
      failedFigures: (text) => 'Some figures failed: ' + text,
      warnings: (n) => n + (n === 1 ? ' warning' : ' warnings'),
      checkLine: (cell, text, sides) => cell + ': ' + text + (sides ? '. ' + sides : ''),
      checkSides: (statement, left, right, difference) => statement + ' does not hold: left ' +
          left + ', right ' + right + (difference ? ', difference ' + difference : ''),
      checksPassed: (n) => 'All ' + n + ' checks pass.',
      downloaded: (name) => 'Downloaded ' + name + '.',
      subject: 'Subject',
      books: 'Books',
      allBooks: (names) => 'all books (' + names.join(', ') + ')',
      type: 'Figure',
      months: 'Period',
      filters: 'Filters',
      cellOf: (row, column) => row && column ? row + ' · ' + column : row || column,
      computed: 'Computed from other cells',
      noLines: 'This cell has no voucher lines of its own.',
      linesCount: (found, count, first, last) =>
        (found === count ? count + ' lines' : found + ' of ' + count + ' lines') +
        (found ? ', showing ' + first + '–' + last : ''),
      linesEqual: 'The lines add up to the cell.',
      linesDiffer: (value) => 'The lines do not add up to the cell (' + value + ').',
      linesIncomplete: (reason) => 'The lines are incomplete: ' + reason,
      pageOf: (n, total) => 'Page ' + n + ' of ' + total,
      total: 'Total',
      totalOfAll: 'Total of all lines',
      notExact: 'not exact',
      rounding: 'rounding of the sum above',
      groupCounted: 'balance counted',
      groupNotCounted: 'balance not counted',
      opening: 'Opening',
      chartBars: 'Bars: the month\'s movement (left axis)',
      chartLine: 'Line: the balance at the month\'s end (right axis)',
      chartLineYear: 'Line: the year to date (right axis)',
      yearToDate: 'year to date',
      chartMonth: (m) => monthName(m).slice(0, 3),
      chartMonths: 'Month',
      chartAmount: 'Amount (yuan)',
      chartLabel: 'The twelve months\' movement and closing balance',
      chartTip: (m, what, value) => monthName(m) + ' ' + what + ': ' + value,
      movement: 'movement',
      balance: 'balance',
      tbOpening: 'Opening balance',
      tbTurnover: 'Movement',
      tbClosing: 'Closing balance',
      tbCode: 'Code',
      tbName: 'Subject',
      debit: 'Debit',
      credit: 'Credit',
      expand: (name) => 'Expand ' + name,
      collapse: (name) => 'Collapse ' + name,
      tbTies: 'Debits equal credits: the opening balances, the movement and the closing balances.',
      tbDiffers: 'Debits and credits differ: ',
      tbFound: (n) => n + (n === 1 ? ' subject found.' : ' subjects found.'),
      tbNone: 'No subject matches.',
      tbRows: (n) => n + ' subjects.',
      failedRow: 'A figure of this row failed',
      rdt: {
        年初: 'opening balance of the year', 期初: 'opening balance', 本月: 'month\'s movement',
        本期: 'movement of the period', 累计: 'movement of the year to date',
        期末: 'closing balance', 借方: 'debits', 贷方: 'credits', 流入: 'cash inflow',
        流出: 'cash outflow', 借余: 'debit balances, item by item',
        贷余: 'credit balances, item by item', 年初借余: 'year-opening debit balances',
        年初贷余: 'year-opening credit balances',
      },
      filterNames: {
        Project: 'project', Department: 'department', Goods: 'goods', Company: 'counterparty',
        ForeignCur: 'currency', Dx1: 'from', Dx2: 'to', isQuantity: 'quantities',
        isFCur2RMB: 'in yuan',
      },
    },
  };
  const typeNames = ['年初', '期初', '本月', '本期', '累计', '期末', '借方', '贷方', '流入', '流出'];
  typeNames[19] = '借余';
  typeNames[20] = '贷余';
  typeNames[21] = '年初借余';
  typeNames[22] = '年初贷余';

  let language = localStorage.getItem(languageKey) === 'en' ? 'en' : 'zh';
  function t(key, ...args) {
    const value = texts[language][key];
    return typeof value === 'function' ? value(...args) : value;
  }
  function monthName(m) {
    return ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
            'September', 'October', 'November', 'December'][m - 1] || String(m);
  }

  // Puts the page's texts in the chosen language, and redraws what is shown.
  function applyLanguage() {
    document.documentElement.lang = language === 'en' ? 'en' : 'zh-CN';
    document.title = t('title');
    for (const element of document.querySelectorAll('[data-i18n]')) {
      element.textContent = t(element.dataset.i18n);
    }
    for (const element of document.querySelectorAll('[data-i18n-aria-label]')) {
      element.setAttribute('aria-label', t(element.dataset.i18nAriaLabel));
    }
    const button = $('language');
    button.textContent = t('language');
    button.lang = t('languageName');
  }

  // ---- the API --------------------------------------------------------------------------------

  let pendingAction = null;  // what to do again once a token is given

  // A fetch of the API with the token when there is one. Rejects with the server's {"error"}
  // text; a 401 also opens the token form.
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
    // The server's words for a missing token name the header; the page asks in its own.
    if (response.status === 401) message = t(token ? 'tokenWrong' : 'tokenNeeded');
    const error = new Error(message);
    error.status = response.status;
    if (response.status === 401) {
      if (token) sessionStorage.removeItem(tokenKey);
      askForToken();
    }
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

  function query(request) {
    return Object.entries(request)
        .map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(String(v)))
        .join('&');
  }

  // Saves a download of the API under `name` (the token goes with the request).
  async function download(path, name, status) {
    try {
      const response = await api(path);
      const blob = await response.blob();
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = name;
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      say(status, t('downloaded', name));
    } catch (e) {
      pendingAction = () => download(path, name, status);
      say(status, e.message, true);
    }
  }

  // ---- money ----------------------------------------------------------------------------------

  // A decimal text ("1234567.8950", "-0.00005": as the API gives amounts, exactly) as a BigInt
  // of units of 10^-scale, rounded half away from zero; null for anything else.
  function decimalUnits(text, scale) {
    const match = /^(-?)(\d+)(?:\.(\d*))?$/.exec(String(text));
    if (!match) return null;
    const fraction = match[3] || '';
    let n = BigInt(match[2] + fraction.slice(0, scale).padEnd(scale, '0'));
    if (fraction.length > scale && fraction.charCodeAt(scale) >= 53) n += 1n;  // '5'
    return match[1] === '-' ? -n : n;
  }
  // Money text as ten-thousandths, for exact sums of four-decimal figures.
  function units(text) {
    return decimalUnits(text, 4) || 0n;
  }
  function unitsText(n, scale) {
    const negative = n < 0n;
    const abs = negative ? -n : n;
    const base = 10n ** BigInt(scale);
    return (negative ? '-' : '') + (abs / base).toString() + '.' +
        (abs % base).toString().padStart(scale, '0');
  }
  function grouped(digits) {
    return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  // An amount shown in a number format (a spreadsheet's format code, "#,##0.00" when there is
  // none): its decimals, grouping, per cent, negatives in brackets or red, a zero of its own.
  // Gives {text, negative, red}.
  function formatAmount(text, format) {
    const sections = splitFormat(format && format !== 'General' ? format : '#,##0.00');
    const value = decimalUnits(text, 20);
    if (value === null) return { text: String(text), negative: false, red: false };
    let section = sections[0];
    if (value < 0n && sections.length > 1) section = sections[1];
    if (value === 0n && sections.length > 2) section = sections[2];
    const plain = section.replace(/"[^"]*"|\\.|_.|\*./g, (m) => m[0] === '"' ? '' : ' ');
    if (value === 0n && sections.length > 2 && !/[0#?]/.test(plain)) {
      return { text: (/"([^"]*)"/.exec(section) || [, '-'])[1] || '-', negative: false, red: false };
    }
    const percent = plain.includes('%');
    const point = plain.indexOf('.');
    const decimals = point < 0 ? 0 : (plain.slice(point + 1).match(/[0#?]/g) || []).length;
    const group = plain.slice(0, point < 0 ? plain.length : point).includes(',');
    let scaled = value < 0n ? -value : value;
    if (percent) scaled *= 100n;
    // Rounded half away from zero from 20 decimals to the format's.
    const drop = 10n ** BigInt(20 - decimals);
    const rounded = (scaled + drop / 2n) / drop;
    const base = 10n ** BigInt(decimals);
    let out = (group ? grouped((rounded / base).toString()) : (rounded / base).toString());
    if (decimals > 0) out += '.' + (rounded % base).toString().padStart(decimals, '0');
    if (percent) out += '%';
    const negative = value < 0n && rounded !== 0n;
    if (negative) {
      out = sections.length > 1 && /\(/.test(plain) ? '(' + out + ')'
          : sections.length > 1 ? out : '-' + out;
    }
    return { text: out, negative, red: negative && /\[red\]/i.test(section) };
  }
  function splitFormat(format) {
    const sections = [];
    let current = '';
    let quoted = false;
    for (let i = 0; i < format.length; ++i) {
      const c = format[i];
      if (c === '"') quoted = !quoted;
      if (c === '\\' && i + 1 < format.length) {
        current += c + format[++i];
        continue;
      }
      if (c === ';' && !quoted) {
        sections.push(current);
        current = '';
      } else {
        current += c;
      }
    }
    sections.push(current);
    return sections;
  }
  function formatMoney(text) {
    return formatAmount(text, '#,##0.00').text;
  }
  function isZero(text) {
    const n = decimalUnits(text, 20);
    return n !== null && n === 0n;
  }

  // ---- months ---------------------------------------------------------------------------------

  // The months of a pair of inputs: {months: "M1-M2"} or {months: null} (neither given: the
  // server's default, the current month), or {error} when they cannot be asked for (a reversed
  // range among them), the offending input marked.
  function readMonths(first, last) {
    for (const input of [first, last]) input.removeAttribute('aria-invalid');
    const a = first.value.trim();
    const b = last.value.trim();
    if (!a && !b) return { months: null };
    if (!a || !b) {
      (a ? last : first).setAttribute('aria-invalid', 'true');
      return { error: t('monthsBlank') };
    }
    for (const [input, text] of [[first, a], [last, b]]) {
      const m = Number(text);
      if (!/^\d+$/.test(text) || m < 1 || m > 12) {
        input.setAttribute('aria-invalid', 'true');
        return { error: t('monthOutside', text) };
      }
    }
    if (Number(a) > Number(b)) {
      first.setAttribute('aria-invalid', 'true');
      last.setAttribute('aria-invalid', 'true');
      return { error: t('monthsReversed', Number(a), Number(b)) };
    }
    return { months: Number(a) + '-' + Number(b) };
  }

  // "2024年1月至12月" and, when the months were not given, which were taken.
  function periodText(yy, m1, m2, defaulted) {
    if (m1 == null || m2 == null) return String(yy);
    let text = t('period', yy, m1, m2);
    if (defaulted) text += '（' + t('periodDefaulted') + '）';
    return text;
  }

  // ---- the report -----------------------------------------------------------------------------

  let report = null;           // the last report filled
  let zeroBlank = localStorage.getItem(zeroKey) === '1';
  const narrow = window.matchMedia('(max-width: 48rem)');

  function templateName() {
    return $('template').value;
  }
  function fillQuery(extra) {
    const months = readMonths($('m1'), $('m2'));
    return '/api/fill?template=' + encodeURIComponent(templateName()) +
        (months.months ? '&months=' + encodeURIComponent(months.months) : '') + extra;
  }

  async function loadTemplates() {
    const response = await api('/api/templates');
    const body = await response.json();
    const select = $('template');
    const chosen = select.value;
    select.replaceChildren();
    for (const name of body.templates) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      select.appendChild(option);
    }
    if (chosen && body.templates.includes(chosen)) select.value = chosen;
  }

  async function fill() {
    const status = $('status');
    const months = readMonths($('m1'), $('m2'));
    if (months.error) return say(status, months.error, true);
    say(status, t('filling'));
    try {
      const response = await api(fillQuery('&detail=true'));
      report = await response.json();
      closeFigure();
      showReport();
      say(status, t('filled', report.title || report.template), Boolean(report.failed));
    } catch (e) {
      pendingAction = fill;
      say(status, e.message, true);
    }
  }

  function cellText(cell) {
    return typeof cell === 'string' ? cell.trim() : '';
  }
  function isFigure(cell) {
    return cell !== null && typeof cell === 'object';
  }
  function isNumberText(text) {
    return /^-?[\d,]+(\.\d+)?$/.test(text);
  }

  // What the grid says of itself: the rows to leave out (the title and the unit, which the
  // heading says), the header row, the label columns that begin each side of a statement, the
  // columns of line numbers (行次), and each figure's row label and column header.
  function analyse(rows) {
    const hidden = new Set();
    if (report.title_cell) {
      const [r] = report.title_cell;
      if (rows[r].filter((c) => isFigure(c) || cellText(c)).length === 1) hidden.add(r);
    }
    let header = -1;
    for (let r = 0; r < rows.length; ++r) {
      const row = rows[r];
      if (row.some(isFigure)) break;
      const filled = row.filter((c) => cellText(c));
      if (filled.length >= 2) {
        header = r;
        break;
      }
      if (filled.length === 1 && /^(编制)?单位/.test(cellText(filled[0]))) hidden.add(r);
    }
    const width = Math.max(0, ...rows.map((row) => row.length));
    const labelColumns = [];
    const numberColumns = [];
    for (let c = 0; c < width; ++c) {
      let words = 0, numbers = 0, figures = 0;
      for (let r = header + 1; r < rows.length; ++r) {
        const cell = rows[r][c];
        if (isFigure(cell)) ++figures;
        else if (cellText(cell) && isNumberText(cellText(cell))) ++numbers;
        else if (cellText(cell)) ++words;
      }
      if (figures === 0 && words > 0) labelColumns.push(c);
      if (figures === 0 && words === 0 && numbers > 0) numberColumns.push(c);
    }
    if (labelColumns.length === 0 || labelColumns[0] > 0) labelColumns.unshift(0);
    // The side (block) of each column: from a label column to the next.
    const blockOf = [];
    for (let c = 0, b = 0; c < width; ++c) {
      while (b + 1 < labelColumns.length && labelColumns[b + 1] <= c) ++b;
      blockOf.push(b);
    }
    return { hidden, header, width, labelColumns, numberColumns, blockOf };
  }

  // The label of row `r` on the side of column `c`, and the header of column `c`.
  function labelsOf(rows, shape, r, c) {
    const labelColumn = shape.labelColumns[shape.blockOf[c]];
    const label = labelColumn < c ? cellText(rows[r][labelColumn]) : '';
    let column = '';
    for (let above = r - 1; above >= 0 && !column; --above) {
      const text = cellText(rows[above][c]);
      if (text && !isNumberText(text) && !rows[above].some(isFigure)) column = text;
      if (above === shape.header) break;
    }
    return { label, column };
  }

  function lookOf(r, c) {
    const layout = report.layout;
    if (!layout) return null;
    const row = layout.cells[r];
    const index = row && row[c] ? row[c] : 0;
    return layout.looks[index] || null;
  }

  // A total: a label that ends in 合计 or 总计, a main line numbered 一、二、…, or a bold label in
  // a workbook, on a row of figures; a heading: a label that ends in a colon, or a bold one, on a
  // row without figures.
  function rowKinds(rows, shape) {
    const kinds = rows.map(() => []);
    rows.forEach((row, r) => {
      shape.labelColumns.forEach((labelColumn, b) => {
        const text = cellText(row[labelColumn]);
        const end = b + 1 < shape.labelColumns.length ? shape.labelColumns[b + 1] : shape.width;
        let figures = false;
        for (let c = labelColumn; c < end; ++c) figures = figures || isFigure(row[c]);
        const look = lookOf(r, labelColumn);
        const bold = Boolean(look && look.bold);
        if (!text) kinds[r][b] = '';
        else if (figures && (/(合计|总计)[\s:：]*$/.test(text) || /^[一二三四五六七八九十]+、/.test(text) ||
                             bold)) kinds[r][b] = 'total';
        else if (/[:：]$/.test(text) || (bold && !figures && r > shape.header)) kinds[r][b] = 'heading';
        else kinds[r][b] = '';
      });
    });
    return kinds;
  }

  function showReport() {
    $('report-sheet').hidden = false;
    $('report-title').textContent = report.title || report.template;
    $('report-company').textContent = report.company ? t('company', report.company) : '';
    $('report-company').hidden = !report.company;
    showGroupBooks($('report-books'));
    $('report-period').textContent =
        periodText(report.YY, report.M1, report.M2, report.months_defaulted);
    $('report-unit').textContent = t('unit');
    // What failed, and what the books lack for the report (a year without tables), once each.
    const note = $('report-note');
    const notes = (report.failed ? [t('failedFigures', report.failed)] : []).concat(report.notes || []);
    note.hidden = notes.length === 0;
    say(note, notes.join(' '), notes.length > 0);
    showChecks(report.checks);
    showWarnings(report.warnings || []);
    drawStatement();
  }

  // The books of a group, in a heading: those the server reads (each figure call names its own).
  function showGroupBooks(element) {
    const names = groupNames();
    element.textContent = names.length ? t('groupBooks', names) : '';
    element.hidden = names.length === 0;
  }
  function groupNames() {
    return Array.isArray(books.books) ? books.books.map(String) : [];
  }

  // The template's check formulas that failed, at the top of the report: what each means, the
  // two sides and the difference (the server's message where the sides have no value).
  function showChecks(checks) {
    const box = $('checks');
    const list = $('checks-list');
    list.replaceChildren();
    const failed = (checks || []).filter((check) => !check.ok);
    box.hidden = failed.length === 0;
    for (const check of failed) {
      const item = document.createElement('li');
      const sides = check.left !== undefined && check.right !== undefined
          ? t('checkSides', check.statement || '', formatMoney(check.left), formatMoney(check.right),
              check.difference !== undefined ? formatMoney(check.difference) : '')
          : check.message;
      item.textContent = t('checkLine', check.cell, check.text, sides);
      list.appendChild(item);
    }
    if (checks && checks.length && !failed.length) {
      $('report-note').hidden = false;
      say($('report-note'), ($('report-note').textContent ? $('report-note').textContent + ' ' : '') +
          t('checksPassed', checks.length), Boolean(report.failed));
    }
  }

  // The grid positions of the checks' cells ("C26", "'资产负债表'!C27"), each with whether it
  // holds.
  function checkCells() {
    const cells = new Map();
    for (const check of report.checks || []) {
      const match = /([A-Z]+)(\d+)$/.exec(String(check.cell));
      if (!match) continue;
      let column = 0;
      for (const letter of match[1]) column = column * 26 + letter.charCodeAt(0) - 64;
      cells.set((Number(match[2]) - 1) + ',' + (column - 1), Boolean(check.ok));
    }
    return cells;
  }

  function showWarnings(warnings) {
    const box = $('report-warnings');
    box.hidden = warnings.length === 0;
    $('report-warnings-summary').textContent = t('warnings', warnings.length);
    const list = $('report-warnings-list');
    list.replaceChildren();
    for (const warning of warnings) {
      const item = document.createElement('li');
      item.textContent = warning;
      list.appendChild(item);
    }
  }

  // The statement as one table, or at phone width one table per side, stacked.
  function drawStatement() {
    const rows = report.rows;
    const shape = analyse(rows);
    const kinds = rowKinds(rows, shape);
    const split = narrow.matches && shape.labelColumns.length > 1;
    const container = $('statement');
    container.replaceChildren();
    container.classList.toggle('split', split);
    const sides = split ? shape.labelColumns.map((first, b) => [first,
        b + 1 < shape.labelColumns.length ? shape.labelColumns[b + 1] : shape.width])
        : [[0, shape.width]];
    sides.forEach(([from, to]) => {
      container.appendChild(drawTable(rows, shape, kinds, from, to, split));
    });
  }

  // Columns `from` to `to` of the grid as a table: the header row as column headers, the
  // workbook's formats, widths and merged cells where it has them.
  function drawTable(rows, shape, kinds, from, to, split) {
    const table = document.createElement('table');
    table.className = 'statement-table' + (report.layout ? ' workbook' : '');
    const layout = report.layout;
    const hiddenColumns = new Set(layout ? layout.hidden_columns : []);
    const hiddenRows = new Set(layout ? layout.hidden_rows : []);
    const colgroup = document.createElement('colgroup');
    for (let c = from; c < to; ++c) {
      const col = document.createElement('col');
      if (shape.numberColumns.includes(c)) col.className = 'line-number';
      if (hiddenColumns.has(c)) col.className += ' hidden-column';
      if (layout && !split) {
        const width = layout.widths[c] || layout.default_width || 8.43;
        col.style.width = (width * 0.55).toFixed(2) + 'em';
      }
      colgroup.appendChild(col);
    }
    table.appendChild(colgroup);
    // Merged cells: the first cell spans, the others are left out.
    const covered = new Set();
    const spans = new Map();
    for (const [r1, c1, r2, c2] of (layout ? layout.merges : [])) {
      const first = Math.max(c1, from), last = Math.min(c2, to - 1);
      if (first > last) continue;
      spans.set(r1 + ',' + first, [r2 - r1 + 1, last - first + 1]);
      for (let r = r1; r <= r2; ++r) {
        for (let c = first; c <= last; ++c) if (r !== r1 || c !== first) covered.add(r + ',' + c);
      }
    }
    const head = document.createElement('thead');
    const body = document.createElement('tbody');
    const checks = checkCells();
    rows.forEach((row, r) => {
      if (shape.hidden.has(r) || hiddenRows.has(r)) return;
      const isHeader = r === shape.header;
      const tr = document.createElement('tr');
      for (let c = from; c < to; ++c) {
        if (covered.has(r + ',' + c)) continue;
        const cell = row[c] === undefined ? '' : row[c];
        const td = document.createElement(isHeader ? 'th' : 'td');
        if (isHeader) td.scope = 'col';
        const span = spans.get(r + ',' + c);
        if (span) {
          td.rowSpan = span[0];
          td.colSpan = span[1];
        }
        const look = lookOf(r, c);
        const kind = kinds[r][shape.blockOf[c]] || '';
        if (kind) td.classList.add(kind);
        if (shape.labelColumns.includes(c)) td.classList.add('label');
        if (shape.numberColumns.includes(c)) td.classList.add('line-number');
        if (isFigure(cell)) {
          td.dataset.row = String(r);
          td.dataset.column = String(c);
          drawFigure(td, cell, look, labelsOf(rows, shape, r, c));
        } else {
          td.textContent = typeof cell === 'string' ? cell : '';
        }
        if (look) applyLook(td, look, isFigure(cell));
        if (checks.has(r + ',' + c)) td.classList.add(checks.get(r + ',' + c) ? 'check-ok' : 'check-failed');
        tr.appendChild(td);
      }
      (isHeader ? head : body).appendChild(tr);
    });
    if (head.rows.length) table.appendChild(head);
    table.appendChild(body);
    return table;
  }

  // A workbook cell's format, as far as the page shows it.
  function applyLook(td, look, figure) {
    if (look.bold) td.classList.add('bold');
    if (look.italic) td.style.fontStyle = 'italic';
    if (look.underline && !figure) td.style.textDecoration = 'underline';
    if (look.fill) td.style.backgroundColor = look.fill;
    if (look.color && look.color !== '#000000') td.style.color = look.color;
    if (look.align && !figure && ['left', 'center', 'right', 'justify'].includes(look.align)) {
      td.style.textAlign = look.align;
    }
    if (look.align === 'centerContinuous') td.style.textAlign = 'center';
    if (look.valign) td.style.verticalAlign = look.valign === 'center' ? 'middle' : look.valign;
    if (look.indent) td.style.paddingLeft = (0.5 + look.indent) + 'em';
    if (look.wrap) td.classList.add('wrap');
    if (look.size && look.size > 12) td.style.fontSize = Math.min(look.size / 11, 1.6) + 'em';
    if (look.borders) {
      for (const [letter, side] of [['t', 'Top'], ['r', 'Right'], ['b', 'Bottom'], ['l', 'Left']]) {
        if (look.borders.includes(letter)) td.style['border' + side] = '1px solid #8a8f98';
      }
    }
  }

  // A figure cell: its value in the cell's number format; a button that opens its lines when it
  // is one figure call and not zero, plain text otherwise.
  function drawFigure(td, cell, look, labels) {
    td.classList.add('num');
    if (cell.failed) td.classList.add('failed');
    const shown = formatAmount(cell.value, look && look.format);
    const zero = isZero(cell.value);
    const text = zero && zeroBlank ? '' : shown.text;
    if (shown.red || shown.negative) td.classList.add('negative');
    td.dataset.value = cell.value;
    const title = t('cellOf', labels.label, labels.column);
    // A sum of the same figure over several books (a 合计 over company columns) has the lines of
    // all of them, as one figure has.
    const request = cell.request || cell.lines_request;
    const composed = !request && (cell.parts || cell.cells);
    if ((!request && !composed) || zero) {
      const span = document.createElement('span');
      span.className = 'figure-plain' + (zero ? ' zero' : '');
      span.textContent = text;
      span.dataset.value = cell.value;
      if (cell.computed) span.title = t('computed');
      td.appendChild(span);
      return;
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'figure';
    button.textContent = text;
    button.dataset.value = cell.value;
    button.dataset.title = title;
    button.setAttribute('aria-label', title + ': ' + shown.text);
    const opened = { title, value: cell.value, request, formula: cell.formula,
                     parts: cell.parts, cells: cell.cells };
    button.addEventListener('click', () => {
      panelBack = [];
      (composed ? openComposition : openFigure)(button, opened);
    });
    td.appendChild(button);
  }

  // ---- a figure's panel -----------------------------------------------------------------------

  let figure = null;  // {title, value, request}: the figure whose panel is open
  let panelBack = [];  // how to reopen the panels a part was opened from, the last one last
  let linesState = { offset: 0, found: 0, sort: 'date', filter: '' };
  let linesCall = 0;   // the latest call for lines: an earlier one's answer is dropped
  let figureCall = 0;  // the panel opened last: an answer for an earlier one is dropped

  // Opens the side panel on `shown` (a figure, or a computed cell), its button marked pressed,
  // its title and value at the top; `detail` chooses the figure's body over the composition.
  function showPanel(button, shown, detail) {
    for (const b of document.querySelectorAll('button.figure[aria-pressed]')) {
      b.removeAttribute('aria-pressed');
    }
    if (button) button.setAttribute('aria-pressed', 'true');
    ++figureCall;
    const panel = $('figure');
    panel.hidden = false;
    document.body.classList.add('panel-open');
    $('composition').hidden = detail;
    $('figure-detail').hidden = !detail;
    $('figure-back').hidden = panelBack.length === 0;
    $('figure-title').textContent = shown.title;
    $('figure-value').textContent = formatMoney(shown.value);
    $('figure-value').dataset.value = shown.value;
    return panel;
  }

  function openFigure(button, shown) {
    figure = shown;
    const panel = showPanel(button, shown, true);
    describeRequest(shown.request, {}, shown);
    $('chart').replaceChildren();
    // Nothing of the panel before stays: its lines and their total go until the new ones come.
    $('lines').tBodies[0].replaceChildren();
    $('lines').tFoot.replaceChildren();
    say($('lines-status'), '');
    $('lines-filter').value = '';
    $('lines-sort').value = 'date';
    linesState = { offset: 0, found: 0, sort: 'date', filter: '' };
    panel.focus();
    showMonths(shown.request);
    showLines();
  }

  // The panel of a computed cell: its formula and what it is computed from, each part opening
  // a panel of its own (and Back returning here).
  function openComposition(button, shown) {
    figure = null;
    ++linesCall;
    const panel = showPanel(button, shown, false);
    $('figure-request').replaceChildren();
    $('composition-formula').textContent = shown.formula || '';
    const body = $('composition-parts').tBodies[0];
    body.replaceChildren();
    const again = () => openComposition(button, shown);
    const addPart = (label, value, open) => {
      const tr = document.createElement('tr');
      const name = document.createElement('td');
      const amount = document.createElement('td');
      amount.className = 'num';
      amount.dataset.value = value;
      if (open && !isZero(value)) {
        const link = document.createElement('button');
        link.type = 'button';
        link.className = 'figure';
        link.textContent = formatMoney(value);
        link.setAttribute('aria-label', label + ': ' + formatMoney(value));
        link.addEventListener('click', () => {
          panelBack.push(again);
          open();
        });
        amount.appendChild(link);
      } else {
        amount.textContent = formatMoney(value);
      }
      name.textContent = label;
      tr.append(name, amount);
      body.appendChild(tr);
    };
    for (const part of shown.parts || []) {
      const label = typeName(part.request.rdt) + ' ' + part.request.Sid + ' ' +
          periodText(part.request.YY || report.YY, part.request.M1, part.request.M2, false);
      addPart(label, part.value || '0', () => openFigure(null, {
        title: shown.title + ' · ' + label, value: part.value, request: part.request,
      }));
    }
    const rows = report.rows;
    const shape = analyse(rows);
    for (const [r1, c1, r2, c2] of shown.cells || []) {
      for (let r = r1; r <= r2 && r < rows.length; ++r) {
        for (let c = c1; c <= c2; ++c) {
          const cell = rows[r][c];
          if (!isFigure(cell)) continue;
          const labels = labelsOf(rows, shape, r, c);
          const title = t('cellOf', labels.label, labels.column);
          const request = cell.request || cell.lines_request;
          const opened = { title, value: cell.value, request,
                           formula: cell.formula, parts: cell.parts, cells: cell.cells };
          const open = request ? () => openFigure(null, opened)
                     : cell.parts || cell.cells ? () => openComposition(null, opened) : null;
          addPart(title, cell.value, open);
        }
      }
    }
    panel.focus();
  }

  function goBack() {
    const reopen = panelBack.pop();
    if (reopen) reopen();
  }

  function closeFigure() {
    const panel = $('figure');
    if (panel.hidden) return;
    panel.hidden = true;
    document.body.classList.remove('panel-open');
    figure = null;
    panelBack = [];
    ++linesCall;
    ++figureCall;
    const pressed = document.querySelector('button.figure[aria-pressed]');
    if (pressed) pressed.focus();
  }

  function typeName(rdt) {
    const name = typeof rdt === 'number' ? typeNames[rdt] : rdt;
    return texts[language].rdt[name] ? texts[language].rdt[name] + '（' + name + '）' : String(rdt);
  }

  // The request in words: subject codes with their names, on a group the books, the figure, the
  // period, the filters; and when the cell is a sum of such figures (a 合计 over books) its
  // formula, which opens what it adds (Back returns to the lines).
  function describeRequest(request, names, shown) {
    const list = $('figure-request');
    list.replaceChildren();
    const add = (term, description) => {
      const dt = document.createElement('dt');
      dt.textContent = term;
      const dd = document.createElement('dd');
      dd.textContent = description;
      list.append(dt, dd);
    };
    const subject = String(request.Sid).split(/([+-])/).map((part) => {
      const code = part.trim();
      if (code === '+' || code === '-') return ' ' + code + ' ';
      return names[code] ? code + ' ' + names[code] : code;
    }).join('');
    add(t('subject'), subject);
    const group = groupNames();
    if (group.length) {
      const named = String(request.Books || '').trim();
      add(t('books'), named ? named.split(/([+-])/).map((part) => part.trim()).join(' ')
                            : t('allBooks', group));
    }
    add(t('type'), typeName(request.rdt));
    const year = request.YY || (report && report.YY) || '';
    add(t('months'), request.M1 && request.M2 ? periodText(year, request.M1, request.M2, false)
                                              : periodText(year, report && report.M1,
                                                           report && report.M2, true));
    const filters = [];
    for (const [key, name] of Object.entries(texts[language].filterNames)) {
      if (request[key] === true) filters.push(name);
      else if (request[key]) filters.push(name + ' ' + request[key]);
    }
    if (filters.length) add(t('filters'), filters.join('，'));
    if (shown && shown.formula) {
      add(t('formula').replace(/[:：]$/, ''), '');
      const dd = list.lastElementChild;
      if (shown.parts || shown.cells) {
        const link = document.createElement('button');
        link.type = 'button';
        link.className = 'figure';
        link.id = 'figure-formula';
        link.textContent = shown.formula;
        link.addEventListener('click', () => {
          panelBack.push(() => openFigure(null, shown));
          openComposition(null, shown);
        });
        dd.appendChild(link);
      } else {
        dd.textContent = shown.formula;
      }
    }
  }

  // The figures the chart asks for, month by month: the movement as bars and the balance at
  // each month's end as a line. A balance's movement is its 本期; a movement is itself, and its
  // line the balance, or where that is nothing all year (an income or expense subject, closed
  // every month) the total of the year to date.
  function chartRequests(request) {
    const name = typeof request.rdt === 'number' ? typeNames[request.rdt] : request.rdt;
    const balances = { 年初: '期末', 期初: '期末', 期末: '期末', 借余: '借余', 贷余: '贷余',
                       年初借余: '借余', 年初贷余: '贷余' };
    const movements = { 本月: '本月', 本期: '本月', 累计: '本月', 借方: '借方', 贷方: '贷方',
                        流入: '流入', 流出: '流出' };
    const bar = balances[name] ? '本期' : movements[name] || '本月';
    const cash = ['流入', '流出'].includes(name);
    const lines = balances[name] ? [balances[name]] : cash ? [] : ['期末', '累计'];
    const base = Object.assign({}, request);
    delete base.Dx1;
    delete base.Dx2;
    const batch = [];
    for (const rdt of [bar, ...lines]) {
      for (let m = 1; m <= 12; ++m) {
        batch.push(Object.assign({}, base, rdt === '累计' ? { rdt, M1: 1, M2: m }
                                                         : { rdt, M1: m, M2: m }));
      }
    }
    return { batch, lines };
  }

  async function showMonths(request) {
    const call = figureCall;
    const { batch, lines } = chartRequests(request);
    try {
      const response = await api('/api/batch', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(batch),
      });
      const answers = await response.json();
      if (call !== figureCall) return;
      let line = null;
      let lineKind = 'chartLine';
      if (lines.length) {
        line = answers.slice(12, 24);
        if (lines.length > 1 && line.every((a) => isZero(a.value))) {
          line = answers.slice(24, 36);
          lineKind = 'chartLineYear';
        }
      }
      drawChart(answers.slice(0, 12), line, request, lineKind);
    } catch (e) {
      if (call === figureCall) $('chart').textContent = e.message;
    }
  }

  // Round numbers for an axis from `low` to `high` (about five steps).
  function ticks(low, high) {
    if (low === high) {
      low = low === 0 ? 0 : Math.min(0, low);
      high = high === 0 ? 1 : Math.max(0, high);
    }
    const raw = (high - low) / 5;
    const magnitude = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 2.5, 5, 10].map((f) => f * magnitude).find((s) => s >= raw);
    // From a multiple of the step at or below `low` to one at or above `high`.
    const first = Math.floor(low / step) * step;
    const last = Math.ceil(high / step) * step;
    const out = [];
    for (let i = 0; first + i * step <= last + step * 1e-9; ++i) out.push(first + i * step);
    return out;
  }
  // An axis value in few characters: 1,200万 / 1.2亿, or 12M / 1.2B.
  function shortAmount(v) {
    const abs = Math.abs(v);
    if (language === 'zh') {
      if (abs >= 1e8) return (v / 1e8).toLocaleString('zh-CN', { maximumFractionDigits: 2 }) + '亿';
      if (abs >= 1e4) return (v / 1e4).toLocaleString('zh-CN', { maximumFractionDigits: 1 }) + '万';
      return v.toLocaleString('zh-CN', { maximumFractionDigits: 2 });
    }
    if (abs >= 1e9) return (v / 1e9).toLocaleString('en', { maximumFractionDigits: 2 }) + 'B';
    if (abs >= 1e6) return (v / 1e6).toLocaleString('en', { maximumFractionDigits: 2 }) + 'M';
    if (abs >= 1e3) return (v / 1e3).toLocaleString('en', { maximumFractionDigits: 1 }) + 'k';
    return v.toLocaleString('en', { maximumFractionDigits: 2 });
  }

  // Twelve bars of the months' movement on the left axis, the balance at each month's end as a
  // line on the right axis, the months of the report's period marked; every value on hover.
  function drawChart(bars, line, request, lineKind) {
    const ns = 'http://www.w3.org/2000/svg';
    const width = 640, height = 260, left = 64, right = line ? 64 : 16, top = 16, bottom = 44;
    const inner = width - left - right;
    const amount = (answer) => Number(units(answer.value)) / 10000;
    const barValues = bars.map(amount);
    const lineValues = line ? line.map(amount) : [];
    const barTicks = ticks(Math.min(0, ...barValues), Math.max(0, ...barValues));
    const lineTicks = line ? ticks(Math.min(...lineValues), Math.max(...lineValues)) : [];
    const scale = (values, v) => {
      const low = values[0], high = values[values.length - 1];
      return top + (high - v) / (high - low || 1) * (height - top - bottom);
    };
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', t('chartLabel'));
    const el = (name, attributes, text) => {
      const node = document.createElementNS(ns, name);
      for (const [k, v] of Object.entries(attributes)) node.setAttribute(k, String(v));
      if (text !== undefined) node.textContent = text;
      svg.appendChild(node);
      return node;
    };
    // Grid lines and the left axis's values.
    for (const v of barTicks) {
      const y = scale(barTicks, v);
      el('line', { x1: left, x2: width - right, y1: y, y2: y, class: v === 0 ? 'zero' : 'grid' });
      el('text', { x: left - 6, y: y + 4, 'text-anchor': 'end', class: 'tick' }, shortAmount(v));
    }
    if (line) {
      for (const v of lineTicks) {
        el('text', { x: width - right + 6, y: scale(lineTicks, v) + 4, class: 'tick line-tick' },
           shortAmount(v));
      }
    }
    el('text', { x: 12, y: top + (height - top - bottom) / 2, class: 'axis-title',
                 transform: 'rotate(-90 12 ' + (top + (height - top - bottom) / 2) + ')',
                 'text-anchor': 'middle' }, t('chartAmount'));
    el('text', { x: left + inner / 2, y: height - 6, class: 'axis-title', 'text-anchor': 'middle' },
       t('chartMonths'));
    const step = inner / 12;
    const m1 = request.M1 || 1, m2 = request.M2 || 12;
    barValues.forEach((v, i) => {
      const x = left + i * step;
      const y0 = scale(barTicks, 0), y = scale(barTicks, v);
      const inPeriod = i + 1 >= m1 && i + 1 <= m2;
      const rect = el('rect', {
        x: x + step * 0.18, width: step * 0.64, y: Math.min(y, y0),
        height: Math.max(1, Math.abs(y - y0)),
        class: 'bar' + (v < 0 ? ' negative' : '') + (inPeriod ? ' in-period' : ''),
        tabindex: 0,
      });
      const title = document.createElementNS(ns, 'title');
      title.textContent = t('chartTip', i + 1, t('movement'), formatMoney(bars[i].value));
      rect.appendChild(title);
      el('text', { x: x + step / 2, y: height - bottom + 16, 'text-anchor': 'middle', class: 'tick' },
         t('chartMonth', i + 1));
    });
    if (line) {
      const points = lineValues.map((v, i) => [left + i * step + step / 2, scale(lineTicks, v)]);
      el('polyline', { points: points.map((p) => p.join(',')).join(' '), class: 'balance' });
      points.forEach(([x, y], i) => {
        const dot = el('circle', { cx: x, cy: y, r: 4, class: 'balance-point', tabindex: 0 });
        const title = document.createElementNS(ns, 'title');
        title.textContent = t('chartTip', i + 1, t(lineKind === 'chartLine' ? 'balance' : 'yearToDate'),
                              formatMoney(line[i].value));
        dot.appendChild(title);
      });
    }
    const legend = document.createElement('p');
    legend.className = 'legend';
    const barKey = document.createElement('span');
    barKey.className = 'key-bar';
    barKey.textContent = t('chartBars');
    legend.appendChild(barKey);
    if (line) {
      const lineKey = document.createElement('span');
      lineKey.className = 'key-line';
      lineKey.textContent = t(lineKind);
      legend.appendChild(lineKey);
    }
    $('chart').replaceChildren(svg, legend);
  }

  function cellOf(tr, text, className, label) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    if (label) td.dataset.label = label;
    tr.appendChild(td);
    return td;
  }

  function linesQuery(extra) {
    return '/api/lines?' + query(figure.request) + extra;
  }

  // One page of the figure's lines, as the filter and order say.
  async function showLines() {
    if (!figure) return;
    const call = ++linesCall;
    const status = $('lines-status');
    say(status, t('reading'));
    const state = linesState;
    let body;
    try {
      const response = await api(linesQuery('&offset=' + state.offset + '&limit=' + pageSize +
          '&sort=' + encodeURIComponent(state.sort) +
          (state.filter ? '&q=' + encodeURIComponent(state.filter) : '')));
      body = await response.json();
    } catch (e) {
      if (call === linesCall) say(status, e.message, true);
      return;
    }
    if (call !== linesCall) return;
    if (body.subjects) describeRequest(figure.request, body.subjects, figure);
    state.found = body.found;
    const dated = state.sort === 'date' || state.sort === '-date';
    $('lines').classList.toggle('no-running', !dated);
    // A group's lines name their book, in a column of their own.
    const withBooks = body.lines.some((line) => typeof line.book === 'string');
    $('lines').classList.toggle('with-books', withBooks);
    const tbody = $('lines').tBodies[0];
    tbody.replaceChildren();
    const scale = 20;
    for (const line of body.lines) {
      const tr = document.createElement('tr');
      // A group row (a positive-balance figure) has a subject and a balance, not a voucher; a
      // rounding row (books of more than four decimals) only what rounding a sum changed.
      const voucher = !line.group && !line.rounding;
      if (!voucher) tr.className = line.rounding ? 'rounding' : 'group';
      cellOf(tr, withBooks ? String(line.book || '') : '', 'book', t('colBook'));
      cellOf(tr, voucher ? String(line.credence_no) === '-1' ? t('opening')
                                                             : String(line.credence_no) : '',
             'voucher', t('colVoucher'));
      cellOf(tr, voucher ? line.credence_date : '', 'date', t('colDate'));
      cellOf(tr, line.rounding ? t('rounding')
                 : line.group ? (line.counts ? t('groupCounted') : t('groupNotCounted'))
                              : line['摘要'], 'summary', t('colSummary'));
      cellOf(tr, line.rounding ? '' : line.subject_id + ' ' + (line.subject_name || ''),
             'subject', t('colSubject'));
      cellOf(tr, line.company || '', 'company', t('colCompany'));
      cellOf(tr, line.group ? formatMoney(line.balance) : voucher ? formatMoney(line.debit) : '',
             'num debit', t('colDebit'));
      cellOf(tr, voucher ? formatMoney(line.credit) : '', 'num credit', t('colCredit'));
      const amount = cellOf(tr, formatMoney(line.amount), 'num amount', t('colAmount'));
      amount.dataset.value = line.amount;
      const running = cellOf(tr, line.running_balance ? formatMoney(line.running_balance) : '',
                             'num running', t('colBalance'));
      if (line.running_balance) running.dataset.value = line.running_balance;
      tbody.appendChild(tr);
    }
    // The figure is the total of all the lines: exactly, to the last decimal the books keep.
    const foot = $('lines').tFoot;
    foot.replaceChildren();
    if (typeof body.value === 'string') {
      const tr = document.createElement('tr');
      const label = cellOf(tr, t('totalOfAll'), 'total-label');
      label.colSpan = withBooks ? 8 : 7;
      const sum = cellOf(tr, formatMoney(body.value), 'num', t('totalOfAll'));
      sum.id = 'lines-total';
      sum.dataset.value = body.value;
      cellOf(tr, '', 'num running');
      foot.appendChild(tr);
    }
    const first = body.found ? state.offset + 1 : 0;
    const last = state.offset + body.lines.length;
    let text = t('linesCount', body.found, body.count, first, last);
    let bad = false;
    if (typeof body.error === 'string') {
      text += '。' + t('linesIncomplete', body.error);
      bad = true;
    } else if (figure.value !== undefined) {
      const same = decimalUnits(body.value, scale) === decimalUnits(figure.value, scale);
      text += language === 'zh' ? '。' : '. ';
      text += same ? t('linesEqual') : t('linesDiffer', formatMoney(figure.value));
      bad = !same;
    }
    say($('lines-status'), text, bad);
    const pages = Math.max(1, Math.ceil(body.found / pageSize));
    const page = Math.floor(state.offset / pageSize) + 1;
    $('lines-page').textContent = t('pageOf', page, pages);
    $('lines-first').disabled = $('lines-prev').disabled = page <= 1;
    $('lines-next').disabled = $('lines-last').disabled = page >= pages;
    // A page in an order other than by date reaches only so far.
    if (!dated && (page + 1) * pageSize > 20000) $('lines-next').disabled = true;
    $('lines-last').disabled = $('lines-last').disabled || (!dated && pages * pageSize > 20000);
  }

  function goToPage(which) {
    const pages = Math.max(1, Math.ceil(linesState.found / pageSize));
    const page = Math.floor(linesState.offset / pageSize);
    const target = which === 'first' ? 0 : which === 'prev' ? page - 1
                 : which === 'next' ? page + 1 : pages - 1;
    linesState.offset = Math.max(0, Math.min(pages - 1, target)) * pageSize;
    showLines();
  }

  function downloadLines(format) {
    if (!figure) return;
    const code = String(figure.request.Sid).replace(/[^\w.+-]/g, '_');
    download(linesQuery('&format=' + format), 'lines-' + code + '.' + format, $('lines-status'));
  }

  // ---- the trial balance ----------------------------------------------------------------------

  let trial = null;           // the last trial balance shown
  let books = {};             // what the books say of themselves: {company, YY}
  const expanded = new Set();  // the codes whose children are shown

  async function showTrialBalance() {
    const status = $('tb-status');
    const months = readMonths($('tb-m1'), $('tb-m2'));
    if (months.error) return say(status, months.error, true);
    say(status, t('reading'));
    try {
      const response = await api('/api/trial-balance' +
          (months.months ? '?months=' + encodeURIComponent(months.months) : ''));
      trial = await response.json();
    } catch (e) {
      pendingAction = showTrialBalance;
      say(status, e.message, true);
      return;
    }
    $('tb-sheet').hidden = false;
    const company = books.company || (report && report.company);
    $('tb-company').textContent = company ? t('company', company) : '';
    showGroupBooks($('tb-books'));
    $('tb-period').textContent = periodText(trial.YY, trial.M1, trial.M2, !months.months);
    $('tb-unit').textContent = t('unit');
    const ties = $('tb-ties');
    const differences = trial.differences || [];
    say(ties, trial.ties ? t('tbTies') : t('tbDiffers') + differences.join('；'), !trial.ties);
    drawTrialBalance();
    say(status, t('tbRows', trial.rows.length));
  }

  const figureKeys = [['opening_debit', '期初'], ['opening_credit', '期初'], ['debit', '借方'],
                      ['credit', '贷方'], ['closing_debit', '期末'], ['closing_credit', '期末']];

  // The rows a search leaves: those whose code begins with it or whose name holds it, and the
  // rows above them; every row when there is no search.
  function searched() {
    const text = $('tb-search').value.trim().toLowerCase();
    if (!text) return null;
    const byCode = new Map(trial.rows.map((row) => [row.code, row]));
    const found = new Set();
    const shown = new Set();
    for (const row of trial.rows) {
      if (row.code.toLowerCase().startsWith(text) || row.name.toLowerCase().includes(text)) {
        found.add(row.code);
        for (let r = row; r; r = byCode.get(r.parent)) shown.add(r.code);
      }
    }
    return { found, shown };
  }

  function drawTrialBalance() {
    const table = $('trial');
    table.replaceChildren();
    const periods = trial.periods || [[trial.M1, trial.M2]];
    const head = document.createElement('thead');
    const top = document.createElement('tr');
    const codeHead = document.createElement('th');
    codeHead.textContent = t('tbCode');
    codeHead.rowSpan = 2;
    codeHead.scope = 'col';
    const nameHead = document.createElement('th');
    nameHead.textContent = t('tbName');
    nameHead.rowSpan = 2;
    nameHead.scope = 'col';
    top.append(codeHead, nameHead);
    const sub = document.createElement('tr');
    periods.forEach((period) => {
      for (const group of ['tbOpening', 'tbTurnover', 'tbClosing']) {
        const th = document.createElement('th');
        th.colSpan = 2;
        th.scope = 'colgroup';
        th.textContent = t(group) + (periods.length > 1 ? ' ' + periodText('', period[0], period[1]) : '');
        top.appendChild(th);
        for (const side of ['debit', 'credit']) {
          const cell = document.createElement('th');
          cell.scope = 'col';
          cell.className = 'num';
          cell.textContent = t(side);
          sub.appendChild(cell);
        }
      }
    });
    head.append(top, sub);
    table.appendChild(head);
    const search = searched();
    const body = document.createElement('tbody');
    const byCode = new Map(trial.rows.map((row) => [row.code, row]));
    const visible = (row) => {
      if (search) return search.shown.has(row.code);
      for (let r = byCode.get(row.parent); r; r = byCode.get(r.parent)) {
        if (!expanded.has(r.code)) return false;
      }
      return true;
    };
    let shownRows = 0;
    for (const row of trial.rows) {
      if (!visible(row)) continue;
      ++shownRows;
      const tr = document.createElement('tr');
      tr.dataset.code = row.code;
      tr.dataset.level = String(row.level);
      if (row.failed) tr.classList.add('failed');
      if (search && search.found.has(row.code)) tr.classList.add('found');
      const code = document.createElement('th');
      code.scope = 'row';
      code.className = 'code level-' + Math.min(row.level, 6);
      const open = search ? search.shown.has(row.code) && row.has_children : expanded.has(row.code);
      if (row.has_children) {
        const toggle = document.createElement('button');
        toggle.type = 'button';
        toggle.className = 'toggle';
        toggle.setAttribute('aria-expanded', String(open));
        toggle.setAttribute('aria-label', t(open ? 'collapse' : 'expand', row.code + ' ' + row.name));
        toggle.textContent = open ? '▾' : '▸';
        toggle.addEventListener('click', () => {
          if (expanded.has(row.code)) expanded.delete(row.code);
          else expanded.add(row.code);
          if (search) $('tb-search').value = '';
          drawTrialBalance();
          const again = $('trial').querySelector('tr[data-code="' + CSS.escape(row.code) + '"] .toggle');
          if (again) again.focus();
        });
        code.appendChild(toggle);
      } else {
        const spacer = document.createElement('span');
        spacer.className = 'toggle-space';
        code.appendChild(spacer);
      }
      const codeText = document.createElement('span');
      codeText.textContent = row.code;
      code.appendChild(codeText);
      tr.appendChild(code);
      const name = document.createElement('td');
      name.className = 'name';
      name.textContent = row.name;
      if (row.failed) name.title = t('failedRow') + ': ' + (row.warnings || []).join(' ');
      tr.appendChild(name);
      periods.forEach((period, p) => {
        const figures = row.figures[p] || {};
        for (const [key, rdt] of figureKeys) {
          const td = document.createElement('td');
          td.className = 'num';
          const value = figures[key];
          td.dataset.key = key;
          td.dataset.value = value;
          const zero = value === undefined || isZero(value);
          if (zero) {
            // A balance stands on one side; the other is left blank, as a trial balance has it.
            td.classList.add('zero');
          } else {
            const button = document.createElement('button');
            button.type = 'button';
            button.className = 'figure';
            button.textContent = formatMoney(value);
            button.dataset.value = value;
            const label = row.code + ' ' + row.name + ' · ' + headingOf(key);
            button.setAttribute('aria-label', label + ': ' + formatMoney(value));
            button.addEventListener('click', () => openFigure(button, {
              title: label,
              value: signedValue(row, key, figures),
              request: { Sid: row.code, rdt, M1: period[0], M2: period[1], YY: trial.YY },
            }));
            td.appendChild(button);
          }
          tr.appendChild(td);
        }
      });
      body.appendChild(tr);
    }
    table.appendChild(body);
    const foot = document.createElement('tfoot');
    const tr = document.createElement('tr');
    const label = document.createElement('th');
    label.scope = 'row';
    label.colSpan = 2;
    label.textContent = t('total');
    tr.appendChild(label);
    (trial.totals || []).forEach((total) => {
      for (const [key] of figureKeys) {
        const td = document.createElement('td');
        td.className = 'num' + (total.ties ? '' : ' failed');
        td.dataset.key = key;
        td.dataset.value = total[key];
        td.textContent = formatMoney(total[key]);
        tr.appendChild(td);
      }
    });
    foot.appendChild(tr);
    table.appendChild(foot);
    if (search) {
      say($('tb-status'), search.found.size ? t('tbFound', search.found.size) : t('tbNone'),
          search.found.size === 0);
    }
    return shownRows;
  }

  function headingOf(key) {
    const group = key.startsWith('opening') ? 'tbOpening' : key.startsWith('closing') ? 'tbClosing'
                                                                                       : 'tbTurnover';
    return t(group) + ' ' + t(key.endsWith('credit') ? 'credit' : 'debit');
  }

  // The figure a trial balance cell stands for, as its lines add up to it: the turnover itself,
  // a balance signed on the subject's own side (the row's "opening" and "closing").
  function signedValue(row, key, figures) {
    if (key.startsWith('opening') && figures.opening !== undefined) return figures.opening;
    if (key.startsWith('closing') && figures.closing !== undefined) return figures.closing;
    if (key === 'debit' || key === 'credit') return figures[key];
    const value = figures[key];
    const debitSide = row.side === '借' || row.side === 'debit';
    const own = debitSide ? key.endsWith('debit') : key.endsWith('credit');
    return own ? value : unitsText(-units(value), 4);
  }

  // ---- the page -------------------------------------------------------------------------------

  function showView(view) {
    for (const tab of document.querySelectorAll('.view-tab')) {
      if (tab.dataset.view === view) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    }
    $('report-view').hidden = view !== 'report';
    $('trial-view').hidden = view !== 'trial';
    closeFigure();
    if (view === 'trial' && !trial) showTrialBalance();
  }

  document.addEventListener('DOMContentLoaded', () => {
    applyLanguage();
    $('zero-blank').checked = zeroBlank;
    $('report-form').addEventListener('submit', (event) => {
      event.preventDefault();
      fill();
    });
    $('download-xlsx').addEventListener('click', () => {
      const months = readMonths($('m1'), $('m2'));
      if (months.error) return say($('status'), months.error, true);
      download(fillQuery('&format=xlsx'), templateName().replace(/\.[^.]*$/, '') + '.xlsx',
               $('status'));
    });
    $('download-csv').addEventListener('click', () => {
      const months = readMonths($('m1'), $('m2'));
      if (months.error) return say($('status'), months.error, true);
      download(fillQuery('&format=csv'), templateName().replace(/\.[^.]*$/, '') + '.csv',
               $('status'));
    });
    $('zero-blank').addEventListener('change', () => {
      zeroBlank = $('zero-blank').checked;
      localStorage.setItem(zeroKey, zeroBlank ? '1' : '0');
      if (report) drawStatement();
    });
    $('language').addEventListener('click', () => {
      language = language === 'zh' ? 'en' : 'zh';
      localStorage.setItem(languageKey, language);
      applyLanguage();
      if (report) showReport();
      if (trial) showTrialBalance();
      if (!$('status').classList.contains('error') && !report) say($('status'), t('pickReport'));
    });
    for (const tab of document.querySelectorAll('.view-tab')) {
      tab.addEventListener('click', () => showView(tab.dataset.view));
    }
    $('trial-form').addEventListener('submit', (event) => {
      event.preventDefault();
      showTrialBalance();
    });
    $('tb-search').addEventListener('input', () => {
      if (trial) drawTrialBalance();
    });
    $('tb-expand').addEventListener('click', () => {
      if (!trial) return;
      for (const row of trial.rows) if (row.has_children) expanded.add(row.code);
      $('tb-search').value = '';
      drawTrialBalance();
    });
    $('tb-collapse').addEventListener('click', () => {
      expanded.clear();
      $('tb-search').value = '';
      if (trial) drawTrialBalance();
    });
    $('close-figure').addEventListener('click', closeFigure);
    $('figure-back').addEventListener('click', goBack);
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !$('figure').hidden) closeFigure();
    });
    let filterTimer = 0;
    $('lines-filter').addEventListener('input', () => {
      clearTimeout(filterTimer);
      filterTimer = setTimeout(() => {
        linesState.filter = $('lines-filter').value.trim();
        linesState.offset = 0;
        showLines();
      }, 250);
    });
    $('lines-form').addEventListener('submit', (event) => {
      event.preventDefault();
      clearTimeout(filterTimer);
      linesState.filter = $('lines-filter').value.trim();
      linesState.offset = 0;
      showLines();
    });
    $('lines-sort').addEventListener('change', () => {
      linesState.sort = $('lines-sort').value;
      linesState.offset = 0;
      showLines();
    });
    for (const which of ['first', 'prev', 'next', 'last']) {
      $('lines-' + which).addEventListener('click', () => goToPage(which));
    }
    $('lines-xlsx').addEventListener('click', () => downloadLines('xlsx'));
    $('lines-csv').addEventListener('click', () => downloadLines('csv'));
    narrow.addEventListener('change', () => {
      if (report) drawStatement();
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
      books = await (await api('/api/books')).json();
      say($('status'), t('pickReport'));
    } catch (e) {
      pendingAction = start;
      say($('status'), e.message, true);
    }
  }
})();
