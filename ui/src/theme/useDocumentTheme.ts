import { useEffect, useState } from "react";
import { currentDocumentTheme, type EffectiveTheme } from "./theme";

/** The effective theme, following changes of the document's data-theme attribute. */
export function useDocumentTheme(): EffectiveTheme {
  const [theme, setTheme] = useState<EffectiveTheme>(currentDocumentTheme);
  useEffect(() => {
    const observer = new MutationObserver(() => setTheme(currentDocumentTheme()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => observer.disconnect();
  }, []);
  return theme;
}
