// Drives one case of the shell tests, named by the page's query, and hands the outcome
// back through the bridge itself.
const api = window.__VNK__;
const report = (value) => api.invoke('report', value);
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));

const cases = {
  async commands() {
    return {
      echo: await settle(api.invoke('echo', { a: 1 })),
      no_args: await settle(api.invoke('echo')),
      rejected: await settle(api.invoke('fail')),
      leptos_data: await settle(api.invoke('leptos_data', {})),
      get_version: await settle(api.invoke('get_version')),
      unknown: await settle(api.invoke('Launch')),
      empty: await settle(api.invoke('')),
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
    const reply = await api.invoke('emit_seq', { n });
    const at_reply = got.length;
    return { at_reply, ordered: got.every((v, i) => v === i), sample, reply, other: seen_before };
  },
  async unlisten() {
    const got = [];
    const stop = await api.listen('seq', (e) => got.push(e.payload));
    await api.invoke('emit_seq', { n: 3 });
    stop();
    await api.invoke('emit_seq', { n: 3 });
    return { got };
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
