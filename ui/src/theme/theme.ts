// Theme preference in local storage; the effective theme is the document's data-theme attribute.
export type ThemePreference = "light" | "dark" | "system";
export type EffectiveTheme = "light" | "dark";

const THEME_KEY = "vexa.theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";
let following = false;

export function readThemePreference(): ThemePreference {
  try {
    const value = window.localStorage.getItem(THEME_KEY);
    return value === "light" || value === "dark" || value === "system" ? value : "system";
  } catch {
    return "system";
  }
}

export function effectiveTheme(preference: ThemePreference, systemDark: boolean): EffectiveTheme {
  if (preference === "system") return systemDark ? "dark" : "light";
  return preference;
}

function systemPrefersDark(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function applyTheme(preference: ThemePreference): void {
  if (typeof document === "undefined") return;
  document.documentElement.setAttribute("data-theme", effectiveTheme(preference, systemPrefersDark()));
}

export function initTheme(): void {
  applyTheme(readThemePreference());
  if (following || typeof window === "undefined" || typeof window.matchMedia !== "function") return;
  following = true;
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => {
    if (readThemePreference() === "system") applyTheme("system");
  };
  if (typeof query.addEventListener === "function") query.addEventListener("change", onChange);
  else if (typeof (query as MediaQueryList).addListener === "function") (query as MediaQueryList).addListener(onChange);
}

export function setThemePreference(preference: ThemePreference): void {
  try {
    window.localStorage.setItem(THEME_KEY, preference);
  } catch {
    // an unwritable storage still applies the theme for this page
  }
  applyTheme(preference);
}

export function currentDocumentTheme(): EffectiveTheme {
  return typeof document !== "undefined" && document.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
}
