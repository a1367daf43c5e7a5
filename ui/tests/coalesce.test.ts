import { describe, expect, it } from "vitest";
import { coalesced } from "../src/shared/coalesce";

/** A task whose runs end when the test says so. */
function gatedTask() {
  const runs: Array<{ release: () => void; fail: (e: unknown) => void }> = [];
  const task = () =>
    new Promise<void>((release, fail) => {
      runs.push({ release, fail });
    });
  return { runs, task };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("a coalesced task", () => {
  it("answers any number of calls during a run with one more run after it", async () => {
    const { runs, task } = gatedTask();
    const run = coalesced(task);
    const done: number[] = [];
    run().then(() => done.push(0));
    const later = Array.from({ length: 50 }, (_, i) => run().then(() => done.push(i + 1)));
    expect(runs).toHaveLength(1);
    runs[0].release();
    await settle();
    expect(done).toEqual([0]);
    expect(runs).toHaveLength(2);
    runs[1].release();
    await Promise.all(later);
    expect(runs).toHaveLength(2);
    expect(done).toHaveLength(51);
  });

  it("runs again after a failed run, and gives each caller its own run's outcome", async () => {
    const { runs, task } = gatedTask();
    const run = coalesced(task);
    const first = run();
    const second = run();
    runs[0].fail(new Error("read failed"));
    await expect(first).rejects.toThrow("read failed");
    await settle();
    runs[1].release();
    await expect(second).resolves.toBeUndefined();
    run();
    expect(runs).toHaveLength(3);
  });
});
