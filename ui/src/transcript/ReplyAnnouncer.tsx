import { useMemo, useState } from "react";
import { useReplyAnnouncementStore } from "../stores/assistantStore";
import { latestAnnouncementSeq, type ReplyAnnouncement } from "../stores/replyAnnouncements";

const NONE: readonly ReplyAnnouncement[] = [];

/**
 * The live region that tells a screen reader each reply of the session once it has fully
 * arrived; the streaming text itself is never announced. Unseen; present before the first
 * reply, as a live region must be, and it shows only replies that came after it appeared.
 * The words are generated content: read out, but not a second copy of the reply that the
 * page's find, selection and copy would meet.
 */
export function ReplyAnnouncer({ sessionId }: { sessionId: string | null }) {
  const [since] = useState(latestAnnouncementSeq);
  const all = useReplyAnnouncementStore((s) => (sessionId ? (s.bySession[sessionId] ?? NONE) : NONE));
  const shown = useMemo(() => all.filter((a) => a.seq > since), [all, since]);
  return (
    <div className="sr-only reply-announcer" role="log" aria-live="polite" aria-relevant="additions" aria-label="Replies">
      {shown.map((a) => (
        <p key={a.messageId} data-announcement={`Vexa replied: ${a.text}`} />
      ))}
    </div>
  );
}
