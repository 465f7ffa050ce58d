// Subscribes to a native event through the shell's script object; resolves once the
// shell confirms the subscription.
export function listen(event, handler) {
  return window.__VNK__.listen(event, handler);
}
