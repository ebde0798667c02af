// Pieces of the log, each ending just after a line feed (the last may end without one), whose
// concatenation is the log itself.
export function splitLines(log: string, linesPerChunk: number): string[] {
  const chunks: string[] = [];
  let start = 0;
  let lines = 0;
  for (let at = log.indexOf('\n'); at !== -1; at = log.indexOf('\n', at + 1)) {
    lines += 1;
    if (lines === linesPerChunk) {
      chunks.push(log.slice(start, at + 1));
      start = at + 1;
      lines = 0;
    }
  }
  if (start < log.length) chunks.push(log.slice(start));
  return chunks;
}
