// The page's calls to the service: every call a POST of JSON with the X-Setup header, the
// order of the polls' answers, and the end of all calls once the service is told to quit.

// A call the service answered with a status other than 2xx; text is its plain-text reason.
export class ApiError extends Error {
  constructor(status, text) {
    super(String(status));
    this.status = status;
    this.text = text;
  }
}

// Whether the service refused a call for its address: "/api/probe" and "/api/start" answer
// 400 "bad ip" for anything that is not a TV's IPv4 address.
export const refusedAddress = (e) => e instanceof ApiError && e.status === 400 && e.text.trim() === "bad ip";

export class Api {
  constructor() {
    // Set once Quit is pressed: from then on no call leaves the page (the quit call itself
    // excepted), and no answer that comes back is shown.
    this.closed = false;
    // Polls may overlap when the service is slow, and their answers may come back in any
    // order: only an answer newer than the one shown is taken.
    this.pollsSent = 0;
    this.pollShown = 0;
  }

  async call(name, body, opts = {}) {
    if (this.closed && name !== "quit") throw new Error("closed");
    const r = await fetch("/api/" + name, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Setup": "1" },
      body: JSON.stringify(body === undefined ? {} : body),
      signal: opts.signal,
    });
    if (r.status < 200 || r.status > 299) throw new ApiError(r.status, await r.text().catch(() => ""));
    return r.json();
  }

  // The jobs the service holds, or null when a newer answer has been taken already (or the
  // page has closed). A failed poll throws; the last known jobs stay.
  async jobs() {
    const seq = ++this.pollsSent;
    const list = await this.call("jobs");
    if (this.closed || seq < this.pollShown) return null;
    this.pollShown = seq;
    return list;
  }

  // The service's own description: its version and what the page needs to know of it
  // (the feed's web site, the lowest Android level, the steps of a job).
  hello() { return this.call("hello"); }
  latest() { return this.call("latest"); }
  // Fetches the newest package and keeps it on this computer; answers what is kept or an
  // "error". Takes as long as the download.
  prepare() { return this.call("prepare"); }
  scan() { return this.call("scan"); }
  probe(ip) { return this.call("probe", { ip }); }
  // A search of typed ranges: started (answers { id, total }, or 400 "bad range: …"), asked
  // how far it got ({ id, swept, total, found, done, ranges }), stopped.
  search(ranges) { return this.call("search", { ranges }); }
  searchState() { return this.call("search/state"); }
  searchStop() { return this.call("search/stop"); }
  // This computer's networks with their real prefixes, and what this site searched before.
  networks() { return this.call("networks"); }
  // keep: the run keeps asking at the TV's prompt until someone allows this computer.
  start(ip, infoOnly, keep) {
    const body = infoOnly ? { ip, info: true } : { ip };
    if (keep) body.keepAsking = true;
    return this.call("start", body);
  }
  // Stops that one TV's run; answers { stopped } (false when it had none running).
  stop(ip) { return this.call("stop", { ip }); }
  // The site log: every site, the TVs of one (work goes on there), a new site, forgetting one.
  sites() { return this.call("sites"); }
  site(id) { return this.call("site", { id }); }
  newSite(name) { return this.call("site", name ? { new: true, name } : { new: true }); }
  forget(id) { return this.call("forget", { id }); }

  // Ends every later call, then asks the service to quit (given five seconds).
  quit() {
    this.closed = true;
    return this.call("quit", undefined, { signal: AbortSignal.timeout(5000) });
  }
}
