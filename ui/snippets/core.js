// Calls a native command through the shell's script object.
export function invoke(cmd, args) {
  return window.__VNK__.invoke(cmd, args);
}
