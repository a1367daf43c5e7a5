/** The error line above a pane or form; nothing while there is no error. */
export function ErrorBanner({ error, onDismiss }: { error: string | null | undefined; onDismiss?: () => void }) {
  if (!error) return null;
  if (!onDismiss)
    return (
      <div className="banner banner-error" role="alert">
        {error}
      </div>
    );
  return (
    <div className="banner banner-error banner-dismissible" role="alert">
      <span>{error}</span>
      <button type="button" className="icon-button banner-dismiss" aria-label="Dismiss" title="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
