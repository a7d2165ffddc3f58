"""Test peer: an SMTP server on a loopback address that keeps what it gets.

Prints "port N" once it listens and ends by itself after --lifetime seconds,
whatever the test does. Every mail goes to --record as mail-N.eml (the DATA
bytes as they came, dot stuffing undone) and mail-N.env (lines "from <addr>",
"to <addr>" per recipient, "login <user>" or "login -", "tls yes|no").

--tls-cert/--tls-key offer STARTTLS with that certificate; --login USER:PASS
offers AUTH (PLAIN and LOGIN) and accepts only that login, with or without
TLS; --login-file FILE does the same with the USER:PASS that the file holds,
so that the password is in no process's arguments; --silent accepts
connections and never answers.
"""
import argparse
import asyncio
import os
import socket
import ssl
import sys
import threading
import logging
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "mail-%d" % self.count)
        with open(base + ".eml.part", "wb") as out:
            out.write(envelope.original_content)
        login = session.auth_data.login.decode("utf-8", "replace") if isinstance(
            session.auth_data, LoginPassword) else "-"
        lines = ["from " + envelope.mail_from]
        lines += ["to " + rcpt for rcpt in envelope.rcpt_tos]
        lines += ["login " + login, "tls " + ("yes" if session.ssl else "no")]
        with open(base + ".env", "w") as out:
            out.write("\n".join(lines) + "\n")
        os.rename(base + ".eml.part", base + ".eml")
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--record", required=True)
    parser.add_argument("--lifetime", type=float, default=30.0)
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    parser.add_argument("--login", default="")
    parser.add_argument("--login-file", default="")
    parser.add_argument("--silent", action="store_true")
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)

    threading.Timer(options.lifetime, lambda: os._exit(0)).start()

    if options.silent:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((options.address, 0))
        listener.listen(8)
        print("port %d" % listener.getsockname()[1], flush=True)
        held = []
        while True:
            connection, _ = listener.accept()
            held.append(connection)

    context = None
    if options.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.tls_cert, options.tls_key)

    if options.login_file:
        with open(options.login_file, "r", encoding="utf-8") as held:
            options.login = held.read().rstrip("\r\n")
    expected = options.login.encode("utf-8")

    def authenticator(server, session, envelope, mechanism, data):
        if not isinstance(data, LoginPassword):
            return AuthResult(success=False, handled=False)
        if data.login + b":" + data.password == expected:
            return AuthResult(success=True, auth_data=data)
        return AuthResult(success=False, handled=False)

    recorder = Recorder(options.record)

    def factory():
        kwargs = dict(tls_context=context, hostname="smtp.test")
        if options.login:
            kwargs.update(authenticator=authenticator, auth_require_tls=False)
        return SMTP(recorder, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, options.address, 0))
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
