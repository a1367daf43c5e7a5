import { dialogOpen, dialogSave } from "../bridge/commands";

export function openFileDialog(options: { multiple?: boolean; directory?: boolean; title?: string }) {
  return dialogOpen(options);
}

export function saveFileDialog(options: { defaultPath?: string }) {
  return dialogSave(options);
}
