// Uses the types must refuse: each line under an expect-error must fail to compile, or the
// file does not compile.
import { complete, type CompletionRequest, type Failure } from '../../../examples/web-page/helper-client.js';

const base = { system: 'x', content: [{ type: 'text' as const, text: 'y' }], model: 'sonnet' };

// @ts-expect-error a schema is an object, never an array
export const arraySchema: CompletionRequest = { ...base, schema: [] };
// @ts-expect-error not an effort level of Claude Code
export const effort: CompletionRequest = { ...base, schema: {}, effort: 'extreme' };
export const mediaType: CompletionRequest = {
  ...base,
  schema: {},
  // @ts-expect-error not a kind of picture the helper takes
  content: [{ type: 'image', source: { type: 'base64', media_type: 'image/bmp', data: '' } }],
};

export function exitOf(f: Failure): number {
  // @ts-expect-error only a failed run has an exit code
  return f.exit;
}

export async function answerOf(): Promise<number> {
  const r = await complete<{ word: string }>({ ...base, schema: {} });
  if (!r.ok) return 0;
  // @ts-expect-error the answer has the shape the caller named
  return r.answer.count;
}

// @ts-expect-error onProgress takes a record, and gives nothing back to wait for
export const progress = complete({ ...base, schema: {} }, { onProgress: (p: string) => p.length });
