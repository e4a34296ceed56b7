// A page's use of helper-client.js as its types describe it; it must compile.
import { complete, defaultHelper, health, imagePart, plainWords, type Failure } from '../../../examples/web-page/helper-client.js';

function show(f: Failure): string {
  const tail = f.error === 'claude_failed' ? ` (exit ${f.exit ?? '?'}: ${f.output ?? ''})` : '';
  return `${f.error}: ${f.message} ${f.help} ${f.detail}${tail}`;
}

export async function ask(file: Blob, stop: AbortController): Promise<string> {
  const h = await health();
  if (!h.ok) return show(h);
  if (!h.health.installed || !h.health.logged_in) return h.health.path ?? 'not installed';

  const picture = await imagePart(file);
  if (!picture.ok) return show(picture);
  const r = await complete(
    {
      system: 'Answer in one word.',
      content: [{ type: 'text', text: 'What colour is this?' }, picture.part],
      schema: { type: 'object', properties: { word: { type: 'string' } } },
      model: 'sonnet',
      effort: 'low',
      timeout_s: 60,
    },
    { helper: `${defaultHelper}/`, signal: AbortSignal.any([stop.signal, AbortSignal.timeout(120_000)]), timeoutMs: 150_000 },
  );
  if (!r.ok) return show(r);
  const cost: unknown = r.result['total_cost_usd'];
  return `${JSON.stringify(r.answer)} ${r.result.subtype ?? ''} ${r.result.is_error === true} ${String(cost)} ${plainWords.busy.message}`;
}
