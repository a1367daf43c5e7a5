import { listPendingPermissionRequests, submitPermissionDecision } from "../bridge/commands";
import type { PermissionRequest, SegmentDecision, WrittenFile } from "../bridge/types";
import {
  allowAllAlways,
  denyAll,
  initialSegmentForms,
  permissionRequestValid,
  segmentDecisions,
  type SegmentChoice,
} from "./decisionModel";
import { agentWants, HiddenCharactersNote, RequestCard, SubmitError } from "./CardParts";
import { AgentText } from "./agentText";
import { useRequestCards, waitingSource } from "./useDecisionStack";

const SOURCE = waitingSource({
  events: "permissions",
  list: listPendingPermissionRequests,
  accepts: permissionRequestValid,
  waiting: "commands",
  shown: (r: PermissionRequest) => r.command,
});

const CHOICES: Array<{ choice: SegmentChoice; label: string; needsPrefix?: boolean }> = [
  { choice: "allowOnce", label: "Allow once" },
  { choice: "allowAlways", label: "Always allow (this agent)", needsPrefix: true },
  { choice: "denyAlways", label: "Always deny (this agent)" },
  { choice: "denyOnce", label: "Deny once" },
];

/** What the part runs or reads that an agent wrote or changed in this session: what runs is what the card shows. */
function WrittenFiles({ files }: { files: WrittenFile[] | undefined }) {
  if (!files?.length) return null;
  return (
    <div className="decision-written-files">
      {files.map((file) => (
        <details key={file.path} open className="decision-written-file">
          <summary>
            <code>
              <AgentText text={file.path} />
            </code>{" "}
            was written or changed by an agent in this session
          </summary>
          {file.text !== null ? (
            <pre className="decision-command">
              <AgentText text={file.text} multiline />
            </pre>
          ) : (
            <p className="decision-hint">
              Not shown here ({file.bytes} bytes: too long to show, or not text). Read it at{" "}
              <code>
                <AgentText text={file.path} />
              </code>{" "}
              before allowing.
            </p>
          )}
        </details>
      ))}
    </div>
  );
}

export function PermissionRequestCards({ workspaceId }: { workspaceId: string | null }) {
  const cards = useRequestCards(workspaceId, SOURCE, initialSegmentForms);
  const { requests, submitting, submit, forms, setForms } = cards;

  const send = (request: PermissionRequest, decisions: SegmentDecision[]) =>
    void submit(request.requestId, () => submitPermissionDecision(request.requestId, decisions));

  const choose = (request: PermissionRequest, index: number, choice: SegmentChoice) => {
    if (submitting) return;
    const updated = cards.formOf(request).map((f, i) => (i === index ? { ...f, decision: choice } : f));
    setForms((all) => ({ ...all, [request.requestId]: updated }));
    const decisions = segmentDecisions(request, updated);
    if (decisions) send(request, decisions);
  };

  const setPrefix = (request: PermissionRequest, index: number, prefix: string) =>
    setForms((all) => {
      const current = all[request.requestId] ?? initialSegmentForms(request);
      return { ...all, [request.requestId]: current.map((f, i) => (i === index ? { ...f, prefix } : f)) };
    });

  if (!requests.length) return null;
  return (
    <div className="decision-stack" aria-live="polite">
      {requests.map((request, n) => {
        const form = cards.formOf(request);
        const isCollapsed = cards.isCollapsed(request);
        const mine = submitting === request.requestId;
        const many = request.segments.length > 1;
        return (
          <RequestCard
            key={request.requestId}
            {...cards.cardProps(request, n)}
            className="decision-card-permission"
            label="Permission requested"
            tag="Permission requested"
            subtitle={agentWants(request.agentName, "run")}
          >
            <pre className="decision-command">
              <AgentText text={request.command} multiline />
            </pre>
            {isCollapsed ? null : (
              <>
                <p className="decision-prompt">
                  {many
                    ? `${request.segments.length} parts need a decision (submits as soon as every part is decided):`
                    : "Choose how to handle this command:"}
                </p>
                {request.segments.map((segment, i) => (
                  <div key={i} className="decision-segment">
                    {many ? (
                      <div className="decision-segment-text">
                        <code>
                          <AgentText text={segment.text} multiline />
                        </code>
                        {segment.kind === "opaque" ? (
                          <>
                            <span className="tag tag-warning">opaque</span>
                            <span className="decision-hint">
                              Contains substitution, executor, redirect, or control-flow — review carefully before allowing.
                            </span>
                          </>
                        ) : null}
                      </div>
                    ) : null}
                    <WrittenFiles files={segment.writtenFiles} />
                    {segment.suggestedPrefix ? (
                      <>
                        <label className="decision-prefix">
                          Save as prefix:
                          <input
                            type="text"
                            spellCheck={false}
                            autoComplete="off"
                            value={form[i]?.prefix ?? ""}
                            disabled={mine}
                            onChange={(e) => setPrefix(request, i, e.target.value)}
                          />
                        </label>
                        <HiddenCharactersNote value={form[i]?.prefix ?? ""} />
                      </>
                    ) : null}
                    <div className="decision-buttons" role="group" aria-label={`Decision for part ${i + 1}`}>
                      {CHOICES.filter((c) => !c.needsPrefix || segment.suggestedPrefix).map((c) => (
                        <button
                          key={c.choice}
                          type="button"
                          className={`btn btn-small${form[i]?.decision === c.choice ? " btn-selected" : ""}`}
                          aria-pressed={form[i]?.decision === c.choice}
                          disabled={mine}
                          onClick={() => choose(request, i, c.choice)}
                        >
                          {c.label}
                        </button>
                      ))}
                    </div>
                  </div>
                ))}
                <SubmitError text={cards.shownError(request)} />
                {many ? (
                  <footer className="decision-footer">
                    <button
                      type="button"
                      className="btn btn-small"
                      title="Persist every persistable prefix and run. Segments without a stable prefix fall back to allow-once."
                      disabled={!!submitting}
                      onClick={() => send(request, allowAllAlways(request, forms[request.requestId]))}
                    >
                      Allow all (always)
                    </button>
                    <button
                      type="button"
                      className="btn btn-small btn-danger"
                      title="Deny every part of this pipeline in one click"
                      disabled={!!submitting}
                      onClick={() => send(request, denyAll(request))}
                    >
                      Deny entire command
                    </button>
                  </footer>
                ) : null}
              </>
            )}
          </RequestCard>
        );
      })}
    </div>
  );
}
