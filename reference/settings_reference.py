"""Plain-Python process-wide settings with the same rules as the library's
CacheSettings and AuthenticationDbSettings (the password-hash service aside: a
plain object stands in for it). The tests compare the library's classes with
these."""

import os


class CacheSettings:
    __initialized = False
    _instance = None
    redis_db = 0
    redis_password = None
    redis_tls_enabled = False

    def __new__(cls, **kwargs):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
            cls._instance.__initialized = False
        return cls._instance

    def __init__(self, *, redis_host=None, redis_port=None, redis_db=None, redis_password=None,
                 redis_tls_enabled=None):
        if self.__initialized:
            return
        super().__init__()
        self.redis_host = redis_host or os.environ.get("REDIS_HOST")
        self.redis_port = redis_port or int(os.environ.get("REDIS_PORT") or 0)
        if not self.redis_host:
            raise ValueError("redis_host must be provided via param or REDIS_HOST env var")
        if not self.redis_port:
            raise ValueError("redis_port must be provided via param or REDIS_PORT env var")
        self.redis_db = redis_db or int(os.environ.get("REDIS_DB") or 0)
        self.redis_password = redis_password or os.environ.get("REDIS_PASSWORD")
        if redis_tls_enabled is not None:
            self.redis_tls_enabled = redis_tls_enabled
        else:
            value = (os.environ.get("REDIS_TLS_ENABLED") or "").strip().lower()
            self.redis_tls_enabled = value not in ("", "false", "0", "no", "off")
        self.__initialized = True


class AuthenticationDbSettings:
    __initialized = False
    _instance = None
    auth_algorithm = "HS256"
    auth_access_token_expire_minutes = 43200

    def __new__(cls, **kwargs):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
            cls._instance.__initialized = False
        return cls._instance

    def __init__(self, *, database_authentication_url=None, auth_secret_key=None, auth_algorithm=None,
                 auth_access_token_expire_minutes=None):
        if self.__initialized:
            return
        super().__init__()
        self.database_authentication_url = database_authentication_url or os.environ.get("DATABASE_AUTHENTICATION_URL")
        if not self.database_authentication_url:
            raise ValueError("database_authentication_url must be provided either through initialization or "
                             "DATABASE_AUTHENTICATION_URL environment variable")
        self.auth_secret_key = auth_secret_key or os.environ.get("AUTH_SECRET_KEY")
        if not self.auth_secret_key:
            raise ValueError("auth_secret_key must be provided either through initialization or AUTH_SECRET_KEY "
                             "environment variable")
        self.auth_algorithm = auth_algorithm or os.environ.get("AUTH_ALGORITHM") or "HS256"
        from_env = os.environ.get("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES")
        from_env = int(from_env) if from_env is not None else None
        self.auth_access_token_expire_minutes = auth_access_token_expire_minutes or from_env or 43200
        self.password_hash_service = object()
        self.__initialized = True
