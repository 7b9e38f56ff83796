// The page's modules import one another in one direction only: no file reaches itself again
// through its relative imports (type-only imports and re-exports included).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SOURCE = /\.tsx?$/;
const SRC = path.dirname(fileURLToPath(import.meta.url));

/** The relative imports of each file, resolved to the files of `sources` they name. */
function importGraph(sources: Map<string, string>): Map<string, string[]> {
  const resolve = (from: string, spec: string) => {
    const base = path.posix.join(path.posix.dirname(from), spec);
    return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((f) => SOURCE.test(f) && sources.has(f));
  };
  const graph = new Map<string, string[]>();
  for (const [file, text] of sources) {
    const named = ts.preProcessFile(text, true, true).importedFiles.map((i) => i.fileName);
    const targets = named.filter((spec) => spec.startsWith(".")).map((spec) => resolve(file, spec));
    graph.set(file, [...new Set(targets.filter((t): t is string => t !== undefined))].sort());
  }
  return graph;
}

/** The shortest ways around through every file that reaches itself again, each as "a → b → a". */
function importCycles(graph: Map<string, string[]>): string[] {
  let next = 0;
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v)!, index.get(w)!));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const group: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    if (group.length > 1 || graph.get(v)!.includes(v)) groups.push(group.sort());
  };
  for (const file of [...graph.keys()].sort()) if (!index.has(file)) visit(file);

  // through each file of a group, the shortest way back to it, found breadth first; a way met
  // from several of its files is named once, from its first file
  const ways = new Set<string>();
  for (const group of groups) {
    for (const start of group) {
      const cameFrom = new Map<string, string>();
      const queue = [start];
      for (let i = 0; i < queue.length && !cameFrom.has(start); i++) {
        for (const w of graph.get(queue[i])!) {
          if (!group.includes(w) || cameFrom.has(w)) continue;
          cameFrom.set(w, queue[i]);
          queue.push(w);
        }
      }
      const way = [start];
      for (let f = cameFrom.get(start)!; f !== start; f = cameFrom.get(f)!) way.unshift(f);
      const first = way.indexOf([...way].sort()[0]);
      const turned = [...way.slice(first), ...way.slice(0, first)];
      ways.add([...turned, turned[0]].join(" → "));
    }
  }
  return [...ways].sort();
}

function sourcesUnder(dir: string): Map<string, string> {
  const sources = new Map<string, string>();
  const walk = (d: string) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (SOURCE.test(entry.name)) sources.set(path.relative(dir, full).split(path.sep).join("/"), fs.readFileSync(full, "utf8"));
    }
  };
  walk(dir);
  return sources;
}

describe("the page's import graph", () => {
  it.each([
    { name: "no cycle", files: { "a.ts": `import { b } from "./b";`, "b.ts": `export const b = 1;` }, cycles: [] },
    { name: "a direct pair", files: { "a.ts": `import { b } from "./b";`, "b.ts": `import { a } from "./a";` }, cycles: ["a.ts → b.ts → a.ts"] },
    {
      name: "a type-only import back through a re-export",
      files: {
        "v/Page.tsx": `import { Card } from "./shared";`,
        "v/shared.tsx": `export interface CardProps { n: number }\nexport { Card } from "./Card";`,
        "v/Card.tsx": `import type { CardProps } from "./shared";\nimport "./card.css";`,
      },
      cycles: ["v/Card.tsx → v/shared.tsx → v/Card.tsx"],
    },
    {
      name: "around three folders, through an index",
      files: {
        "x/a.ts": `export * from "../y";`,
        "y/index.ts": `import { c } from "../z/c";`,
        "z/c.ts": `import { a } from "../x/a";`,
      },
      cycles: ["x/a.ts → y/index.ts → z/c.ts → x/a.ts"],
    },
    { name: "a commented-out import and a package", files: { "a.ts": `// import { b } from "./b";\nimport React from "react";`, "b.ts": `import { a } from "./a";` }, cycles: [] },
  ])("finds $name", ({ files, cycles }) => {
    expect(importCycles(importGraph(new Map(Object.entries(files))))).toEqual(cycles);
  });

  it("has no file under src that imports itself back", () => {
    const graph = importGraph(sourcesUnder(SRC));
    // the graph is read at all
    expect(graph.get("shell/Shell.tsx")).toContain("shell/Sidebar.tsx");
    expect(importCycles(graph)).toEqual([]);
  });
});
