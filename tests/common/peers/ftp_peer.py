"""Test peer: an anonymous FTP server on a loopback address, serving one folder.

Prints "port N" once it listens and ends by itself after --lifetime seconds,
whatever the test does. With --cut NAME, a download of that file sends the
first half of its bytes and then drops the data connection ("426").
"""
import argparse
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class HalfProducer:
    """Hands over the first half of the file, then ends the transfer early."""

    def __init__(self, file, handler):
        self.file = file
        self._left = os.fstat(file.fileno()).st_size // 2
        self._handler = handler

    def more(self):
        if self._left <= 0:
            # Still something queued, so the server reports an aborted transfer.
            channel = self._handler.data_channel
            if channel is not None:
                channel.handle_close()
            return b""
        data = self.file.read(min(self._left, 8192))
        self._left -= len(data)
        return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--root", required=True)
    parser.add_argument("--lifetime", type=float, default=20.0)
    parser.add_argument("--cut", default="")
    options = parser.parse_args()

    threading.Timer(options.lifetime, lambda: os._exit(0)).start()
    logging.basicConfig(level=logging.ERROR)

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(options.root)

    class Handler(FTPHandler):
        def ftp_RETR(self, file):
            if options.cut and os.path.basename(file) == options.cut:
                fd = open(file, "rb")
                self.push_dtp_data(HalfProducer(fd, self),
                                   isproducer=True, file=fd, cmd="RETR")
                return file
            return super().ftp_RETR(file)

    Handler.authorizer = authorizer
    # The half download must go through the producer, not sendfile().
    Handler.use_sendfile = False
    server = FTPServer((options.address, 0), Handler)
    print("port %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(timeout=0.2)


if __name__ == "__main__":
    sys.exit(main())
