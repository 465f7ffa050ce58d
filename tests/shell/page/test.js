// Drives one case of the shell tests, named by the page's query, and hands the outcome
// back through the bridge itself. Commands get no arguments, so the outcome travels in
// the name of the test's own `report` command.
const api = window.__VNK__;
const report = (value) => api.invoke('report ' + JSON.stringify(value));
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));

// Replaces the text of the next message the script API posts, so that a hostile message
// still answers a real pending call: `make` gets that call's token and id.
const handler = window.webkit.messageHandlers.vnk;
const post = handler.postMessage.bind(handler);
let rewrite = null;
handler.postMessage = (text) => {
  const make = rewrite;
  rewrite = null;
  if (!make) return post(text);
  const { token, id } = JSON.parse(text);
  return post(make(token, id));
};
const raw = (make) => {
  rewrite = make;
  return settle(api.invoke('get_version'));
};
const deep = (open, close, n, inner = '') => open.repeat(n) + inner + close.repeat(n);

const cases = {
  async commands() {
    return {
      rejected: await settle(api.invoke('fail')),
      leptos_data: await settle(api.invoke('leptos_data', {})),
      leptos_data_args: await settle(api.invoke('leptos_data', { local_data: { url: 'x' }, server_data: 1, cmd: 'launch' })),
      get_version: await settle(api.invoke('get_version')),
      get_version_args: await settle(api.invoke('get_version', [1, { a: null }])),
      unknown: await settle(api.invoke('Launch')),
      empty: await settle(api.invoke('')),
      // Texts that JSON allows raw but a script must not break on.
      odd: await settle(api.invoke('a\u2028b\u2029"\\\u0000</script>\'')),
    };
  },
  async events() {
    const got = [];
    let sample = null;
    await api.listen('seq', (e) => got.push(e.payload));
    await api.listen('seq', (e) => { if (!sample) sample = e; });
    const seen_before = [];
    await api.listen('other', (e) => seen_before.push(e.payload));
    const n = Number(new URLSearchParams(location.search).get('n'));
    const reply = await api.invoke('emit_seq ' + n);
    const at_reply = got.length;
    return { at_reply, ordered: got.every((v, i) => v === i), sample, reply, other: seen_before };
  },
  async unlisten() {
    const got = [];
    const stop = await api.listen('seq', (e) => got.push(e.payload));
    await api.invoke('emit_seq 3');
    stop();
    await api.invoke('emit_seq 3');
    return { got };
  },
  // Each kind of asset as fetch() sees it, and the module compiled while it streams.
  async types() {
    const paths = {
      html: '/index.html', fallback: '/no/such/file', js: new URL(import.meta.url).pathname,
      css: '/public/style.css', wasm: '/public/answer_bg.wasm', png: '/public/a.png', svg: '/public/logo.svg',
    };
    const types = {};
    const lengths = {};
    for (const [kind, path] of Object.entries(paths)) {
      const response = await fetch(path);
      const body = await response.arrayBuffer();
      types[kind] = response.headers.get('content-type');
      lengths[kind] = response.headers.get('content-length') === String(body.byteLength);
    }
    const answer = await WebAssembly.instantiateStreaming(fetch(paths.wasm))
      .then(({ instance }) => instance.exports.ans(), (e) => String(e));
    return { types, lengths, answer };
  },
  // Messages a strict reader would refuse or that nest without end: each call settles.
  async hostile() {
    const n = 100000;
    const head = (token, id, cmd) => `{"kind":"invoke","token":${JSON.stringify(token)},"id":${id},"cmd":"${cmd}"`;
    return {
      lone_high_in_args: await settle(api.invoke('get_version', { a: '\ud800' })),
      lone_low_in_name: await settle(api.invoke('x\udc00')),
      pair_in_name: await settle(api.invoke('x\ud83d\ude00')),
      lone_high_at_end: await settle(api.invoke('x\ud800')),
      deep_args: await raw((t, i) => `${head(t, i, 'get_version')},"args":${deep('[', ']', n)}}`),
      deep_object_args: await raw((t, i) => `${head(t, i, 'get_version')},"args":${deep('{"a":', '}', n, '1')}}`),
      deep_other_member: await raw((t, i) => `{"x":${deep('[{"y":', '}]', n, '0')},${head(t, i, 'get_version').slice(1)}}`),
      raw_lone_surrogate: await raw((t, i) => `${head(t, i, 'y\ud800')}}`),
      no_name: await raw((t, i) => `{"kind":"invoke","token":${JSON.stringify(t)},"id":${i}}`),
      cut_short: await raw((t, i) => `${head(t, i, 'get_version')},"args":[[`),
      // The script API may refuse what it cannot write; either way the call settles.
      deep_through_invoke: await settle(api.invoke('get_version', JSON.parse(deep('[', ']', n)))),
      after: await settle(api.invoke('get_version')),
    };
  },
  async navigate() {
    const before = location.href;
    location.href = 'http://127.0.0.1:65000/elsewhere';
    await new Promise((r) => setTimeout(r, 500));
    return { stayed: location.href === before };
  },
  // The link is clicked from outside, as a user would; the page only reports that it is ready.
  async link() {
    return { ready: true };
  },
};

const name = new URLSearchParams(location.search).get('case');
(cases[name] ? cases[name]() : Promise.reject('no case ' + name))
  .then((value) => report({ case: name, value }), (err) => report({ case: name, error: String(err) }));
