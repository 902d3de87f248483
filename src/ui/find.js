// Finding the TVs: the search of the network, and an address typed by hand. The service
// judges a typed address; the page shows its refusal and lists only what it probed.
import { $ } from "./dom.js";
import { t } from "./i18n.js";
import { refusedAddress } from "./api.js";

export class Finder {
  // render(): draws the page again; foldOnce(): folds the preparation steps away the first
  // time TVs are listed.
  // keepReading(ip): whether the read of a TV the search found keeps asking at its prompt.
  constructor(api, session, render, foldOnce, keepReading = () => false) {
    this.keepReading = keepReading;
    this.api = api;
    this.session = session;
    this.render = render;
    this.foldOnce = foldOnce;
  }

  // A TV the search or a probe reported: listed, and read once (information only) when it is
  // new, its ADB port is open and the service holds no job for it (a page opened anew lists
  // again the TVs the program has worked on; their records are kept, and a TV that has not
  // allowed this computer is not asked again).
  found(f) {
    if (this.api.closed || !f || typeof f !== "object" || typeof f.ip !== "string" || !f.ip) return;
    const isNew = this.session.found(f);
    if (f.adb === true && isNew && !this.session.jobs[f.ip]) this.api.start(f.ip, true, this.keepReading(f.ip)).catch(() => {});
    this.render();
  }

  async scan() {
    const b = $("scan");
    b.disabled = true;
    b.textContent = t("scanning");
    b.setAttribute("aria-busy", "true");
    try {
      const r = await this.api.scan();
      // The jobs as they stand now, so no TV the service knows is read again.
      const jobs = await this.api.jobs().catch(() => null);
      if (jobs) this.session.takeJobs(jobs);
      if (!this.api.closed) {
        this.session.scanned = true;
        const tvs = r && Array.isArray(r.tvs) ? r.tvs : [];
        for (const f of tvs) this.found(f);
        // After the first search that lists TVs the preparation steps fold away, so the list
        // starts on the first screen of a small window.
        if (tvs.length) this.foldOnce();
        this.render();
      }
    } catch (e) {
      /* a failed scan changes nothing but the button */
    } finally {
      b.disabled = false;
      b.textContent = t("scan");
      b.removeAttribute("aria-busy");
    }
  }

  // Probes what was typed (blanks around it dropped). An address the service refuses is not
  // listed: the text comes back into the field with the message. A probe that failed in any
  // other way lists the address as a TV with its ADB port open, to be tried by a start.
  addTyped() {
    const field = $("ip");
    const msg = $("ipmsg");
    const typed = field.value;
    const ip = typed.trim();
    msg.textContent = "";
    field.removeAttribute("aria-invalid");
    field.value = "";
    this.api.probe(ip).then(
      (f) => this.found(f && typeof f === "object" && typeof f.ip === "string" ? f : { ip, adb: true }),
      (e) => {
        if (this.api.closed) return;
        if (!refusedAddress(e)) {
          this.found({ ip, adb: true });
          return;
        }
        if (field.value === "") field.value = typed;
        msg.textContent = t("badIp");
        field.setAttribute("aria-invalid", "true");
      });
  }

  wire() {
    $("scan").addEventListener("click", () => this.scan());
    $("add").addEventListener("click", () => this.addTyped());
    $("ip").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.isComposing) { e.preventDefault(); this.addTyped(); }
    });
  }
}
