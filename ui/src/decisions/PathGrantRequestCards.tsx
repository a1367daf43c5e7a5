import { listPendingPathGrantRequests, submitPathGrantDecision } from "../bridge/commands";
import type { PathGrantDecision, PathGrantRequest } from "../bridge/types";
import { accessAllowed, pathFormValid, pathGrantRequestValid, pathWarning, type Access } from "./decisionModel";
import { AgentReason, agentWants, HiddenCharactersNote, RequestCard, SubmitError } from "./CardParts";
import { AgentText } from "./agentText";
import { useRequestCards, waitingSource } from "./useDecisionStack";

const SOURCE = waitingSource({
  events: "path-grants",
  list: listPendingPathGrantRequests,
  accepts: pathGrantRequestValid,
  waiting: "grantPaths",
  shown: (r: PathGrantRequest) => r.requestedPath,
});

interface GrantForm {
  path: string;
  access: Access;
}

const requestedForm = (r: PathGrantRequest): GrantForm => ({ path: r.requestedPath, access: r.requestedAccess });

export function PathGrantRequestCards({ workspaceId }: { workspaceId: string | null }) {
  const cards = useRequestCards(workspaceId, SOURCE, requestedForm);
  const { requests, submitting, submit, setForms } = cards;

  if (!requests.length) return null;
  return (
    <div className="decision-stack" aria-live="polite">
      {requests.map((request, n) => {
        const form = cards.formOf(request);
        const mine = submitting === request.requestId;
        const valid = pathFormValid(form.path, request.requestedPath);
        const canAllow = valid && accessAllowed(request.requestedAccess, form.access) && !mine;
        const warning = pathWarning(form.path);
        const isCollapsed = cards.isCollapsed(request);
        const update = (change: Partial<GrantForm>) => setForms((all) => ({ ...all, [request.requestId]: { ...form, ...change } }));
        const send = (decision: PathGrantDecision) =>
          void submit(request.requestId, () => submitPathGrantDecision(request.requestId, decision));
        const path = form.path.trim();
        return (
          <RequestCard
            key={request.requestId}
            {...cards.cardProps(request, n)}
            className="decision-card-path"
            label="Path grant requested"
            tag="Path access requested"
            subtitle={agentWants(request.agentName, "extend its filesystem grants")}
          >
            {isCollapsed ? (
              <pre className="decision-command">
                <AgentText text={form.path} />
              </pre>
            ) : (
              <>
                <label className="decision-path">
                  Path (you can narrow to a more specific subpath, but not widen)
                  <input
                    type="text"
                    spellCheck={false}
                    autoComplete="off"
                    value={form.path}
                    aria-invalid={!valid}
                    disabled={mine}
                    onChange={(e) => update({ path: e.target.value })}
                  />
                </label>
                <HiddenCharactersNote value={form.path} />
                {form.path.trim() && !valid ? (
                  <div className="decision-error">
                    Path must be the requested path or a descendant of it. Requested:{" "}
                    <code>
                      <AgentText text={request.requestedPath} />
                    </code>
                  </div>
                ) : null}
                <div className="decision-access" role="radiogroup" aria-label="Access">
                  <span className="decision-label">Access:</span>
                  <label>
                    <input
                      type="radio"
                      name={`access-${request.requestId}`}
                      checked={form.access === "read_only"}
                      disabled={mine}
                      onChange={() => update({ access: "read_only" })}
                    />
                    Read only
                  </label>
                  <label title={request.requestedAccess === "read_only" ? "The agent asked for read-only; you can't upgrade it here." : undefined}>
                    <input
                      type="radio"
                      name={`access-${request.requestId}`}
                      checked={form.access === "read_write"}
                      disabled={mine || request.requestedAccess === "read_only"}
                      onChange={() => update({ access: "read_write" })}
                    />
                    Read + write
                  </label>
                  <span className="decision-hint">
                    Agent requested: {request.requestedAccess === "read_write" ? "Read + write" : "Read only"}
                  </span>
                </div>
                {warning ? (
                  <div className={`decision-warning decision-warning-${warning.level}`} role="note">
                    {warning.text}
                  </div>
                ) : null}
                {request.hiddenFromReview ? (
                  <div className="decision-warning decision-warning-caution decision-review" role="note">
                    Your review would not show what the agent writes there: <AgentText text={request.hiddenFromReview} />.
                  </div>
                ) : null}
                <AgentReason reason={request.reason} />
                <div className="decision-buttons">
                  <button
                    type="button"
                    className="btn btn-small btn-primary"
                    title="Grant for the rest of this run only. Vanishes when the run ends."
                    disabled={!canAllow}
                    onClick={() => send({ kind: "allowOnce", path, access: form.access })}
                  >
                    Allow once
                  </button>
                  <button
                    type="button"
                    className="btn btn-small"
                    title="Add to this agent's permanent grant list. Survives across runs."
                    disabled={!canAllow}
                    onClick={() => send({ kind: "allowAlways", path, access: form.access, scope: "agent" })}
                  >
                    Always allow (this agent)
                  </button>
                  <button type="button" className="btn btn-small btn-danger" disabled={mine} onClick={() => send({ kind: "deny" })}>
                    Deny
                  </button>
                </div>
                <SubmitError text={cards.shownError(request)} />
              </>
            )}
          </RequestCard>
        );
      })}
    </div>
  );
}
