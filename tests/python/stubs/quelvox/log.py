"""Stand-in for the host package's logger: records the warnings it is given."""


class Log:
    def __init__(self):
        self.warnings = []

    def warning(self, message):
        self.warnings.append(message)


log = Log()
