// Stand-in page for builds without the web UI: the same start-up calls as the UI, with
// the state shown as text.
const api = window.__VNK__;
const state = document.getElementById('state');
for (const name of ['retry', 'prog', 'get_button', 'get_prog_text', 'get_download']) {
  await api.listen(name, (e) => { state.textContent += `\n${e.event}: ${JSON.stringify(e.payload)}`; });
}
const data = await api.invoke('leptos_data');
state.textContent = JSON.stringify(data, null, 1);
