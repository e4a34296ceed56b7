// Types of helper-client.js, for pages written in TypeScript. MIT licensed.

/** The address the helper listens on unless it was started with another port. */
export declare const defaultHelper: 'http://127.0.0.1:47321';

/** What every call takes. */
export interface CallOptions {
  /** The helper's address (plain `http:`); default `defaultHelper`; a trailing `/` is accepted. */
  helper?: string;
  /** Ends the call: `stopped`, or `timeout_client` for an `AbortSignal.timeout(...)`. */
  signal?: AbortSignal;
  /** Gives up after this many milliseconds (`timeout_client`); 0 or absent: no limit. */
  timeoutMs?: number;
}

/** What `complete` takes: with `onProgress`, the helper streams the run. */
export interface CompleteOptions extends CallOptions {
  /**
   * Gets each record of the streamed run as it comes; the outcome is the same as without.
   * What it throws is reported to the page's error handler and the run goes on.
   */
  onProgress?: (record: Progress) => void;
}

/** The helper's error words. */
export type HelperWord =
  | 'bad_request' | 'not_installed' | 'busy' | 'failed' | 'timeout' | 'stopping'
  | 'host' | 'origin' | 'header' | 'not_found';
/** The client's own words. */
export type ClientWord =
  | 'not_running' | 'blocked' | 'not_secure' | 'origin_not_allowed' | 'connection_lost'
  | 'timeout_client' | 'stopped' | 'claude_failed' | 'bad_reply' | 'not_sent';
export type ErrorWord = HelperWord | ClientWord;

/** The state of Claude Code on this computer, as `health()` tells it. */
export type HealthState = 'ready' | 'not_installed' | 'not_working' | 'not_logged_in';

/** The effort levels Claude Code takes. */
export type Effort = 'low' | 'medium' | 'high' | 'xhigh' | 'max';

/** The kinds of picture the helper takes. */
export type MediaType = 'image/jpeg' | 'image/png' | 'image/gif' | 'image/webp';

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
  /** The answer as text, or Claude Code's reason for a failure. */
  result?: string;
  /** The answer as JSON, following the request's schema. */
  structured_output?: unknown;
  /** What went wrong, in a run that ended without a `result`. */
  errors?: string[];
  /** The class of a failed call to Claude's service, e.g. "no_credential", "connection_failed". */
  api_error?: string;
  [member: string]: unknown;
}

/** What every failure has. */
export interface FailureOf<W extends ErrorWord> {
  ok: false;
  error: W;
  /** A plain sentence for the person at the page. */
  message: string;
  /** What that person can do about it; may be empty. */
  help: string;
  /**
   * For developers: the particulars behind the word (the helper's own message, the
   * browser's error text, what the client found); may be empty.
   */
  detail: string;
  /** The HTTP status, 0 when no reply was read. */
  status: number;
}

/** A run that finished without an answer; `message` carries Claude Code's own reason. */
export interface ClaudeFailed extends FailureOf<'claude_failed'> {
  /** The program's exit code. */
  exit: number;
  /** The tail of its output (standard error, then standard output, at most 1500 bytes). */
  output: string;
  /** The result event, if there was one. */
  result: ResultEvent | null;
}

/**
 * A call that did not give an answer, by its word. A newer helper may send a word that is
 * not listed here; its `message` is then a general sentence.
 */
export type Failure = ClaudeFailed | FailureOf<Exclude<ErrorWord, 'claude_failed'>>;

export interface HealthReport {
  helper: string;
  installed: boolean;
  logged_in: boolean;
  /** Where Claude Code was found; it holds the user's home folder, so show it only on request. */
  path?: string;
  /** What `claude --version` printed (may be empty); absent when the program did not start. */
  version?: string;
  auth_method?: string;
}

export interface Health {
  ok: true;
  /** The state the page must act on. */
  state: HealthState;
  /** The sentence for people about that state. */
  message: string;
  /** What they can do about it; empty when `ready`. */
  help: string;
  health: HealthReport;
  status: number;
}

export type ContentPart =
  | { type: 'text'; text: string }
  | { type: 'image'; source: { type: 'base64'; media_type: MediaType; data: string } };

/** A JSON schema: an object, never an array. */
export interface JsonSchema {
  readonly [keyword: string]: unknown;
  readonly length?: never;
}

export interface CompletionRequest {
  system: string;
  /** 1 to 24 parts. */
  content: ContentPart[];
  /** The JSON schema the answer must follow. */
  schema: JsonSchema;
  model: string;
  /** Default "low". */
  effort?: Effort;
  /** 30 to 1800 seconds, default 240. */
  timeout_s?: number;
}

/** A finished run that answered; `T` names the shape the request's schema promises. */
export interface Completion<T = unknown> {
  ok: true;
  /** `result.structured_output` when present, else `result.result`. */
  answer: T;
  result: ResultEvent;
  exit: number;
  output: string;
  status: number;
}

export interface Picture {
  ok: true;
  part: ContentPart & { type: 'image' };
}

/** A content block of an assistant message. */
export type ContentBlock =
  | { type: 'text'; text: string }
  | { type: 'tool_use'; id: string; name: string; input: unknown }
  | { type: 'thinking'; thinking: string }
  /** Any other kind: its members as Claude Code wrote them. */
  | { type: string; text?: undefined; thinking?: undefined; [member: string]: unknown };

/** Claude Code's first event of a run. */
export interface InitEvent {
  type: 'system';
  subtype: 'init';
  model?: string;
  session_id?: string;
  claude_code_version?: string;
  [member: string]: unknown;
}

/** A whole assistant message. */
export interface AssistantEvent {
  type: 'assistant';
  message: { content: ContentBlock[]; model?: string; [member: string]: unknown };
  /** Set on a message that stands for a failed call to Claude's service. */
  error?: string;
  api_error?: string;
  [member: string]: unknown;
}

/** A piece of a message as it is built. */
export type StreamDelta =
  /** Text of the answer. */
  | { type: 'text_delta'; text: string; partial_json?: undefined; thinking?: undefined }
  /** JSON of a tool's input: with a schema, the answer is built this way. */
  | { type: 'input_json_delta'; partial_json: string; text?: undefined; thinking?: undefined }
  | { type: 'thinking_delta'; thinking: string; text?: undefined; partial_json?: undefined }
  /** Any other kind: its members as Claude Code wrote them. */
  | { type: string; text?: undefined; partial_json?: undefined; thinking?: undefined; [member: string]: unknown };

/** One event of the message being built (with --include-partial-messages). */
export interface StreamEvent {
  type: 'stream_event';
  event:
    | { type: 'content_block_delta'; index: number; delta: StreamDelta }
    /** message_start, content_block_start, message_stop and the others. */
    | { type: string; delta?: undefined; [member: string]: unknown };
  [member: string]: unknown;
}

/** Claude Code could not reach its service and tries again. */
export interface ApiRetryEvent {
  type: 'system';
  subtype: 'api_retry';
  /** This try's number, from 1. */
  attempt: number;
  max_retries?: number;
  /** How long Claude Code waits before it. */
  retry_delay_ms?: number;
  error_status?: number | null;
  error?: string;
  [member: string]: unknown;
}

/** Any other event: passed on as Claude Code wrote it. */
export interface OtherEvent {
  type?: unknown;
  [member: string]: unknown;
}

/** An event record; `kind` is set by the client after checking the event's shape. */
export type EventRecord =
  | { type: 'event'; kind: 'init'; event: InitEvent }
  | { type: 'event'; kind: 'assistant'; event: AssistantEvent }
  | { type: 'event'; kind: 'stream_event'; event: StreamEvent }
  | { type: 'event'; kind: 'api_retry'; event: ApiRetryEvent }
  | { type: 'event'; kind: 'result'; event: ResultEvent }
  | { type: 'event'; kind: 'other'; event: OtherEvent };

/** What `onProgress` gets while a streamed run goes on. */
export type Progress =
  /** Waiting for a run slot, with `ahead` requests before this one; again when it changes. */
  | { type: 'queued'; ahead: number }
  /** The run has started. */
  | { type: 'started' }
  /** A line of Claude Code's output. */
  | EventRecord
  /** Nothing else for 10 s: the helper still works. */
  | { type: 'alive'; elapsed_ms: number }
  /** The page read too slowly: this many events were left out. */
  | { type: 'dropped'; events: number };

type Words = { message: string; help: string };
export declare const plainWords: Readonly<Record<ErrorWord | HealthState, Words>> &
  Readonly<Record<string, Words | undefined>>;

export declare function health(options?: CallOptions): Promise<Health | Failure>;
export declare function complete<T = unknown>(
  request: CompletionRequest,
  options?: CompleteOptions,
): Promise<Completion<T> | Failure>;
export declare function imagePart(file: Blob): Promise<Picture | Failure>;
