import os
import signal

from .cli import main

try:
    main()
except KeyboardInterrupt:
    # main has said so in one line. The process then ends as an interrupted
    # one does, killed by SIGINT, so that a shell loop around it stops too.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
