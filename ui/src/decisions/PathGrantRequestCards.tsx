import { useEffect, useState } from "react";
import { listPendingPathGrantRequests, submitPathGrantDecision } from "../bridge/commands";
import type { PathGrantDecision, PathGrantRequest } from "../bridge/types";
import { accessAllowed, pathFormValid, pathGrantRequestValid, pathWarning, type Access } from "./decisionModel";
import { AgentReason, HiddenCharactersNote, RequestCard, toggled } from "./CardParts";
import { AgentText, escapeAgentText } from "./agentText";
import { useDecisionStack, useScrollToFirstCard } from "./useDecisionStack";
import { publishWaiting } from "./waitingDecisions";

const SOURCE = {
  list: listPendingPathGrantRequests,
  requestEvent: "path-grants://request",
  resolvedEvent: "path-grants://resolved",
  accepts: pathGrantRequestValid,
  publish: (workspaceId: string, requests: PathGrantRequest[]) =>
    publishWaiting(
      workspaceId,
      "grantPaths",
      requests.map((r) => r.requestedPath),
    ),
};

interface GrantForm {
  path: string;
  access: Access;
}

export function PathGrantRequestCards({ workspaceId }: { workspaceId: string | null }) {
  const { requests, submitting, errorFor, submit } = useDecisionStack<PathGrantRequest>(workspaceId, SOURCE);
  const [forms, setForms] = useState<Record<string, GrantForm>>({});
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const firstCard = useScrollToFirstCard(requests.length);

  useEffect(() => {
    setForms((current) => {
      const next: Record<string, GrantForm> = {};
      for (const r of requests) next[r.requestId] = current[r.requestId] ?? { path: r.requestedPath, access: r.requestedAccess };
      return next;
    });
  }, [requests]);

  if (!requests.length) return null;
  return (
    <div className="decision-stack" aria-live="polite">
      {requests.map((request, n) => {
        const form = forms[request.requestId] ?? { path: request.requestedPath, access: request.requestedAccess };
        const mine = submitting === request.requestId;
        const valid = pathFormValid(form.path, request.requestedPath);
        const canAllow = valid && accessAllowed(request.requestedAccess, form.access) && !mine;
        const warning = pathWarning(form.path);
        const isCollapsed = collapsed.has(request.requestId);
        const update = (change: Partial<GrantForm>) => setForms((all) => ({ ...all, [request.requestId]: { ...form, ...change } }));
        const send = (decision: PathGrantDecision) =>
          void submit(request.requestId, () => submitPathGrantDecision(request.requestId, decision));
        const path = form.path.trim();
        return (
          <RequestCard
            key={request.requestId}
            cardRef={n === 0 ? (el) => void (firstCard.current = el) : undefined}
            className="decision-card-path"
            label="Path grant requested"
            tag="Path access requested"
            subtitle={
              request.agentName
                ? `Agent "${escapeAgentText(request.agentName)}" wants to extend its filesystem grants:`
                : "An agent wants to extend its filesystem grants:"
            }
            collapsed={isCollapsed}
            onToggle={() => setCollapsed((s) => toggled(s, request.requestId))}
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
                {errorFor(request.requestId) && !submitting ? (
                  <div className="decision-error" role="alert">
                    {errorFor(request.requestId)}
                  </div>
                ) : null}
              </>
            )}
          </RequestCard>
        );
      })}
    </div>
  );
}
