// Types of helper-client.js, for pages written in TypeScript. MIT licensed.

/** The address the helper listens on unless it was started with another port. */
export declare const defaultHelper: 'http://127.0.0.1:47321';

/** What every call takes. */
export interface CallOptions {
  /** The helper's address; default `defaultHelper`; a trailing `/` is accepted. */
  helper?: string;
  /** Ends the call: `stopped`, or `timeout_client` for an `AbortSignal.timeout(...)`. */
  signal?: AbortSignal;
  /** Gives up after this many milliseconds (`timeout_client`); 0 or absent: no limit. */
  timeoutMs?: number;
}

/** The helper's error words. */
export type HelperWord =
  | 'bad_request' | 'not_installed' | 'busy' | 'failed' | 'timeout'
  | 'host' | 'origin' | 'header' | 'not_found';
/** The client's own words. */
export type ClientWord =
  | 'not_running' | 'blocked' | 'origin_not_allowed' | 'connection_lost'
  | 'timeout_client' | 'stopped' | 'claude_failed' | 'bad_reply' | 'not_sent';
export type ErrorWord = HelperWord | ClientWord;

/**
 * Claude Code's final result event. These members are the ones to rely on; every other
 * member of the event (durations, cost, usage, session id and more) passes through unchanged.
 */
export interface ResultEvent {
  type: 'result';
  /** "success", or the kind of error. */
  subtype?: string;
  /** True when Claude Code itself reports a failure. */
  is_error?: boolean;
  /** The answer as text. */
  result?: string;
  /** The answer as JSON, following the request's schema. */
  structured_output?: unknown;
  [member: string]: unknown;
}

/** A call that did not give an answer. */
export interface Failure {
  ok: false;
  error: ErrorWord | (string & {});
  /** A plain sentence for the person at the page. */
  message: string;
  /** What that person can do about it; may be empty. */
  help: string;
  /** The helper's own message or the browser's error text; may be empty. */
  detail: string;
  /** The HTTP status, 0 when no reply was read. */
  status: number;
  /** `claude_failed`: the program's exit code. */
  exit?: number;
  /** `claude_failed`: the tail of its output (standard error, then standard output). */
  output?: string;
  /** `claude_failed`: the result event, if there was one. */
  result?: ResultEvent | null;
}

export interface HealthReport {
  helper: string;
  installed: boolean;
  logged_in: boolean;
  path?: string;
  version?: string;
  auth_method?: string;
}

export interface Health {
  ok: true;
  health: HealthReport;
  status: number;
}

export type ContentPart =
  | { type: 'text'; text: string }
  | { type: 'image'; source: { type: 'base64'; media_type: string; data: string } };

export interface CompletionRequest {
  system: string;
  /** 1 to 24 parts. */
  content: ContentPart[];
  /** The JSON schema the answer must follow. */
  schema: object;
  model: string;
  effort?: 'low' | 'medium' | 'high';
  /** 30 to 1800 seconds, default 240. */
  timeout_s?: number;
}

/** A finished run that answered. */
export interface Completion {
  ok: true;
  /** `result.structured_output` when present, else `result.result`. */
  answer: unknown;
  result: ResultEvent;
  exit: number;
  output: string;
  status: number;
}

export interface Picture {
  ok: true;
  part: ContentPart;
}

export declare const plainWords: Readonly<Record<ErrorWord, { message: string; help: string }>> &
  Readonly<Record<string, { message: string; help: string } | undefined>>;

export declare function health(options?: CallOptions): Promise<Health | Failure>;
export declare function complete(request: CompletionRequest, options?: CallOptions): Promise<Completion | Failure>;
export declare function imagePart(file: Blob): Promise<Picture | Failure>;
