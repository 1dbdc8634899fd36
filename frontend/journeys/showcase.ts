// A mailbox that shows most of the interface at once, for the accessibility
// journey and the screenshot script: an account with mail from senders of
// every initials colour (one starred, one with an attachment) and a second
// account whose server cannot be reached, so the sidebar shows both an
// online and a failing state.
import { colourSlot } from "../src/lib/format";
import { addAccount, closedPort, mailctl, newUser, startHost, type MailUser, type TestHost } from "./harness";
import { deliver, eml } from "./mailfiles";

const NAMES = ["Ada Brook", "Bruno Diaz", "Chen Wei", "Dana Hart", "Emil Roy", "Farah Khan", "Gus Moreau", "Hana Ito", "Ivan Petrov", "June Ode", "Kai Lund", "Lea Sand"];

// One sender per colour slot of the avatars' initials.
export function sendersOfEveryHue(): { name: string; address: string }[] {
  const bySlot = new Map<number, { name: string; address: string }>();
  for (let i = 0; bySlot.size < 8 && i < 400; i++) {
    const name = NAMES[i % NAMES.length];
    const address = name.split(" ")[0].toLowerCase() + (i >= NAMES.length ? i : "") + "@example.org";
    const slot = colourSlot(address);
    if (!bySlot.has(slot)) bySlot.set(slot, { name, address });
  }
  return [...bySlot.entries()].sort((a, b) => a[0] - b[0]).map(([, s]) => s);
}

export interface Showcase {
  host: TestHost;
  user: MailUser;
  accountId: string;
  brokenId: string;
  subjects: string[];
}

export async function showcase(opts: { configDir?: string } = {}): Promise<Showcase> {
  const user = newUser("show");
  const subjects: string[] = [];
  sendersOfEveryHue().forEach((s, i) => {
    const subject = ["Quarterly figures", "Lunch on Friday?", "Your order has shipped", "Re: the new office", "Minutes of the meeting", "Photos from the trip", "Invoice 2024-031", "Welcome aboard"][i];
    subjects.push(subject);
    deliver(
      user.user,
      "INBOX",
      eml({
        subject,
        from: `${s.name} <${s.address}>`,
        to: `${user.user}@example.com`,
        text: `Hello,\n\nthis is message ${i + 1} of the showcase.\n\n${s.name}`,
        attachments: i === 2 ? [{ name: "label.pdf", type: "application/pdf", data: Buffer.from("%PDF-1.4\n%%EOF\n") }] : undefined,
      }),
    );
  });
  mailctl("flags", "add", user.user, "INBOX", "2", "\\Flagged");
  mailctl("flags", "add", user.user, "INBOX", "1:3", "\\Seen");
  const host = await startHost({ configDir: opts.configDir });
  const account = await addAccount(host, user, { name: "Work", position: 1 });
  const broken = await addAccount(host, newUser("gone"), { name: "Archive box", imapPort: await closedPort(), position: 2 });
  return { host, user, accountId: account.id, brokenId: broken.id, subjects };
}
