// TypeScript declarations of tavro-client.js, written by hand.

/** "ws": a WebSocket that the service pushes to; "rest": polling /readers and /data. */
export type TavroMode = "ws" | "rest";

/** One attached device, as /readers and the "readers" message list it. */
export interface TavroReader {
  /** The PC/SC reader's name, or "scanner" for the barcode scanner. */
  name: string;
  /** A card reader: a card is in it and answers. The scanner: always true. */
  card: boolean;
}

/** The patient's policy; every member is always present, empty when unknown. */
export interface TavroPolicy {
  /** "CARD_READER" or "BARCODE_SCANNER". */
  device: string;
  /** The card type ("MHICard", "RKSberCard", "KZNOCard"), or "card" for a scan. */
  card: string;
  name: string;
  surname: string;
  patronymic: string;
  /** DD.MM.YYYY */
  birthDate: string;
  /** 1 male, 2 female, 0 unknown. */
  gender: number;
  /** "OMS10", "OMS20" or "ENP". */
  policyType: string;
  policyNumber: string;
  /** DD.MM.YYYY, or empty. */
  policyIssueDate: string;
  insuranceAccountNumber: string;
}

export type TavroConnectionState = "stopped" | "connecting" | "open" | "closed";

export interface TavroConnection {
  state: TavroConnectionState;
  /** The url tried or in use; with `sessionPorts`, the port of the search. */
  url: string;
  /** Failed attempts since the connection was last open. */
  attempt: number;
  /** With "closed": the wait before the next attempt. */
  retryInMs?: number;
}

/**
 * The browser's Local Network Access permission for this site to reach this
 * computer (the permission "loopback-network", earlier "local-network-access").
 * "unknown": the browser does not tell (no Permissions API, or neither name);
 * "not-needed": the page itself comes from this computer.
 */
export type TavroPermissionState = "granted" | "prompt" | "denied" | "unknown" | "not-needed";

export interface TavroError {
  /**
   * "connection": the service cannot be reached (once per outage);
   * "permission": instead of "connection" while the browser has not allowed
   * this site to reach this computer: it is asking and holds the attempt
   * ("prompt"; withdrawn by the event "withdrawn" once the attempt has its
   * answer), or was told no ("denied"); reported at once, as the person at
   * the computer has to act; the message names the policies of the browser
   * the page runs in (Firefox's, or Chrome's and Edge's);
   * "device": the service answered 500 with the device's error, e.g. "Card read data error";
   * "service": another unexpected answer, e.g. 403 "Origin not allowed";
   * "message": a WebSocket message that is not one of the service's;
   * "no-instance": with `sessionPorts`, in place of "connection": no port of
   * the range serves this user ("no instance of the service runs in your
   * session: none of the ports 5000-5031 of localhost serves this user"),
   * once per outage; the search goes on with the back-off. Another user's
   * instance refusing the page is never an error of its own.
   */
  kind: "connection" | "permission" | "device" | "service" | "message" | "no-instance";
  message: string;
  /** The HTTP status, in REST mode. */
  status?: number;
  /** With "permission": the permission's state then. */
  state?: "prompt" | "denied";
}

export interface TavroClientOptions {
  /** Default "ws". */
  mode?: TavroMode;
  /** Default "ws://localhost:5000/" or "http://localhost:5000/" by mode; "wss:" and "https:" with TLS. */
  url?: string;
  /** REST mode: the pause between two polls. Default 1000. */
  pollIntervalMs?: number;
  /** REST mode: a request without an answer in this time counts as no connection. Default 10000. */
  requestTimeoutMs?: number;
  /** The first wait before reconnecting; it doubles at each failure. Default 500. */
  initialRetryMs?: number;
  /** The longest wait before reconnecting. Default 10000. */
  maxRetryMs?: number;
  /**
   * Finds this user's own instance of the service on a terminal server or a
   * shared computer, where each user's session runs one on the first free
   * port of a range: the number of ports from the url's port on, or true for
   * the service's default of 32. The ports are tried in order (the one found
   * last in this page session first, kept in sessionStorage by the url), the
   * first one that serves this user is kept, and when it is lost the search
   * starts again; another user's instance refuses and is passed over. None
   * found: the error "no-instance". Only the first port of a search may be
   * held by the browser's permission question; the others get 2 s each.
   * Not given, false or 1: the url's port alone, exactly as without it.
   */
  sessionPorts?: number | boolean;
}

export interface TavroClientEventMap {
  connection: CustomEvent<TavroConnection>;
  readers: CustomEvent<TavroReader[]>;
  /** null: nothing to read, a device error, or no connection. */
  data: CustomEvent<TavroPolicy | null>;
  error: CustomEvent<TavroError>;
  /**
   * An error reported before that no longer stands: the browser's question
   * (kind "permission", state "prompt") once the attempt it held has its
   * answer, whatever the answer; the detail is the error as it was reported.
   */
  withdrawn: CustomEvent<TavroError>;
  /** The permission's state when it becomes known and whenever it changes. */
  permission: CustomEvent<TavroPermissionState>;
}

export declare class TavroClient extends EventTarget {
  constructor(options?: TavroClientOptions);

  readonly mode: TavroMode;
  /** The url in use: the option's, or with `sessionPorts` the port tried or found. */
  readonly url: string;
  readonly state: TavroConnectionState;
  /** The devices last reported. */
  readonly readers: TavroReader[];
  /** The record last reported, or null. */
  readonly data: TavroPolicy | null;
  /** The browser's permission for this site to reach this computer, as last told. */
  readonly permission: TavroPermissionState;

  /** Connects (WebSocket) or starts polling (REST); again after stop. */
  start(): this;
  /** Closes the connection or stops polling; no more events but "connection" with "stopped". */
  stop(): void;

  /** Calls `listener` with each event's detail; returns a function that stops it. */
  on<K extends keyof TavroClientEventMap>(
    type: K,
    listener: (detail: TavroClientEventMap[K]["detail"]) => void,
  ): () => void;

  addEventListener<K extends keyof TavroClientEventMap>(
    type: K,
    listener: (this: TavroClient, event: TavroClientEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  removeEventListener<K extends keyof TavroClientEventMap>(
    type: K,
    listener: (this: TavroClient, event: TavroClientEventMap[K]) => void,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void;
}
