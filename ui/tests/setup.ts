// Every test file starts here. A wait of Testing Library ends as soon as what it waits for
// holds; its limit only tells a hang, so it is long enough for a loaded machine, and a
// test's own limit leaves room for a few such waits.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 10_000 });
