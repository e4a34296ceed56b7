// A page's use of helper-client.js as its types describe it; it must compile.
import {
  complete, defaultHelper, health, imagePart, plainWords,
  type Failure, type HealthState, type Progress,
} from '../../../examples/web-page/helper-client.js';

function show(f: Failure): string {
  // The word decides the members: a failed run always has its exit code and output.
  const tail = f.error === 'claude_failed' ? ` (exit ${f.exit}: ${f.output} ${f.result?.api_error ?? ''})` : '';
  return `${f.error}: ${f.message} ${f.help} ${f.detail}${tail}`;
}

const says: Record<HealthState, string> = {
  ready: 'go', not_installed: 'install', not_working: 'reinstall', not_logged_in: 'log in',
};

// What a page shows of a streamed run.
function follow(p: Progress, shown: string[]): void {
  switch (p.type) {
    case 'queued': shown.push(`${p.ahead} ahead`); break;
    case 'started': shown.push('working'); break;
    case 'alive': shown.push(`${p.elapsed_ms} ms`); break;
    case 'dropped': shown.push(`${p.events} left out`); break;
    case 'event':
      if (p.kind === 'api_retry') shown.push(`attempt ${p.event.attempt} in ${p.event.retry_delay_ms ?? 0} ms`);
      if (p.kind === 'init') shown.push(p.event.model ?? '');
      if (p.kind === 'assistant') for (const b of p.event.message.content) if (b.type === 'text') shown.push(b.text ?? '');
      if (p.kind === 'stream_event' && p.event.event.type === 'content_block_delta') {
        const d = p.event.event.delta;
        if (d?.type === 'text_delta') shown.push(d.text ?? '');
      }
      if (p.kind === 'result') shown.push(String(p.event.is_error));
      break;
  }
}

export async function ask(file: Blob, stop: AbortController): Promise<string> {
  const h = await health();
  if (!h.ok) return show(h);
  if (h.state !== 'ready') return `${says[h.state]}: ${h.message} ${h.help} ${h.health.path ?? ''}`;

  const picture = await imagePart(file);
  if (!picture.ok) return show(picture);
  const shown: string[] = [];
  const r = await complete<{ word: string }>(
    {
      system: 'Answer in one word.',
      content: [{ type: 'text', text: 'What colour is this?' }, picture.part,
        { type: 'image', source: { type: 'base64', media_type: 'image/webp', data: '' } }],
      schema: { type: 'object', properties: { word: { type: 'string' } } },
      model: 'sonnet',
      effort: 'xhigh',
      timeout_s: 60,
    },
    {
      helper: `${defaultHelper}/`,
      signal: AbortSignal.any([stop.signal, AbortSignal.timeout(120_000)]),
      timeoutMs: 150_000,
      onProgress: (p) => follow(p, shown),
    },
  );
  if (!r.ok) return show(r);
  const word: string = r.answer.word;
  const cost: unknown = r.result['total_cost_usd'];
  return `${word} ${r.result.subtype ?? ''} ${r.result.is_error === true} ${String(cost)} ${plainWords.busy.message} ${shown.join()}`;
}
