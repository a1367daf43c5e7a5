// Saves of the applications pane: one at a time, and while one is under way only the
// newest value waits, so the stored settings always end as the last value typed.

export interface SystemAppsConfig {
  editor: string | null;
  editorCustomCommand: string | null;
  terminal: string | null;
  terminalCustomCommand: string | null;
}

export function serialSaver<T>(save: (value: T) => Promise<unknown>, onError: (e: unknown) => void) {
  let running = false;
  let waiting: { value: T } | null = null;
  const drain = async () => {
    running = true;
    while (waiting) {
      const { value } = waiting;
      waiting = null;
      try {
        await save(value);
      } catch (e) {
        waiting = null;
        onError(e);
      }
    }
    running = false;
  };
  return (value: T) => {
    waiting = { value };
    if (!running) void drain();
  };
}
