
// The page's start function: loads the module from `path` and runs its main, which
// mounts the view. The module reaches the shell through the two snippet functions.
export default function start(path) {
  return vnk_ui_factory({
    locateFile: () => path,
    vnk_invoke: invoke,
    vnk_listen: listen,
  });
}
