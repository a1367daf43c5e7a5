import { dialogOpen, dialogSave } from "../bridge/commands";

export function openFileDialog(options: { multiple?: boolean; directory?: boolean; title?: string }) {
  return dialogOpen(options);
}

export function saveFileDialog(options: { defaultPath?: string }) {
  return dialogSave(options);
}

/** The application's own window names itself in its user agent; a browser tab does not. */
export const APP_WINDOW_AGENT = /\bVEXA\/\S+/;

/**
 * Whether native file dialogs serve this page: only inside the application's window. A
 * browser (a headless VEXA, or a tab beside the window) offers its own picker instead.
 */
export function hasNativeDialogs(userAgent = typeof navigator === "undefined" ? "" : navigator.userAgent): boolean {
  return APP_WINDOW_AGENT.test(userAgent);
}

/** The browser's own file picker; resolves to the files chosen, none when it is dismissed. */
export function pickBrowserFiles(options: { multiple?: boolean; accept?: string } = {}): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = !!options.multiple;
    if (options.accept) input.accept = options.accept;
    input.style.display = "none";
    const done = (files: File[]) => {
      input.remove();
      resolve(files);
    };
    input.addEventListener("change", () => done([...(input.files ?? [])]), { once: true });
    input.addEventListener("cancel", () => done([]), { once: true });
    document.body.appendChild(input);
    input.click();
  });
}
