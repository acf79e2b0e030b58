"""Feedback records the answer stage attaches to an answer, by kind."""

answer_type_feedback_base = {
    # The retrieved knowledge did not cover the answer.
    "recall_missing": {"code": 1001, "type": "recall_missing", "msg": "已知信息未能覆盖该问题", "detect_flag": True},
    "high_quality_answer": {"code": 1002, "type": "high_quality_answer", "msg": "高质量回答", "detect_flag": False},
    "similar_answer": {"code": 1003, "type": "similar_answer", "msg": "相似回答", "detect_flag": False},
}
